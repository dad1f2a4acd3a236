// Going on past a damaged stretch of the ring, as a follower must: the next readable message
// is found through the index (Pool::get), the way an export reads past damage.
#pragma once

#include <cstdint>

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
// moves it to the head, where it waits for the next append. Returns the numbers passed over.
Result<DamagedRange> skip_damage(const Pool& pool, Cursor& cursor, uint64_t not_before);

}  // namespace qrl
