// Finding a frame by its number anywhere in the live region, without the index and without
// walking from the tail: live frames lie in ring order with rising numbers, so a search over
// ring offsets that resynchronises on frame headers narrows to any number in O(log n) probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/pool_header.h"
#include "core/ring_entry.h"

namespace qrl {

struct RingSearch {
  enum class Outcome : uint8_t {
    Found,     // `entry`: the live frame with the lowest number at or above the one wanted
    None,      // no live frame carries such a number
    Stopped,   // the deadline passed first
  };
  Outcome outcome = Outcome::None;
  RingEntry entry;  // committed, when Found
  uint64_t at = 0;  // its ring offset, when Found
};

// Searches the live region that `h` names (the header the caller decoded from the mapping).
// Probes start where the numbers seen so far place the wanted one (interpolation), falling back
// to halving, and resynchronise forward to the next committed frame header. Ranges already
// looked at are never scanned again, so the whole search reads each 8-byte position of the ring
// at most once and its cost never depends on the header's numbers. Also finds the newest frame
// while it still starts at head_off (the header counts it before the head moves past it).
//
// A payload that itself holds a well-formed committed frame (say, bytes of another pool) could
// be taken for one; the caller still checks the number it asked for.
RingSearch search_ring(std::span<const uint8_t> mapping, const PoolHeader& h, uint64_t want,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace qrl
