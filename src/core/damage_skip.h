// Going on past a damaged stretch of the ring, as a follower must: the next readable message
// is found by one search of the ring (ring_search.h), the way Pool::get finds any number.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/cursor.h"
#include "core/result.h"

namespace qrl {

class Pool;

// The numbers that could not be read; empty when first > last.
struct DamagedRange {
  uint64_t first = 1;
  uint64_t last = 0;

  bool empty() const { return first > last; }
};

// For a cursor that halted at damage (Cursor::halted_at_damage): finds the first message
// from the one the cursor expected (but not below `not_before`) that can be read, and moves
// the cursor so that its next step delivers it; when none of the messages held can be read,
// moves it to the head, where it waits for the next append. Returns the numbers passed over;
// an empty range, the cursor unchanged, when the deadline passed first.
Result<DamagedRange> skip_damage(const Pool& pool, Cursor& cursor, uint64_t not_before,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace qrl
