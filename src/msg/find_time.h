// Finding messages by time: the first message stored at or after a moment.
#pragma once

#include <cstdint>

#include "core/pool.h"
#include "core/result.h"

namespace qrl {

// The sequence number of the oldest live message whose timestamp is at or after
// `timestamp_ns`, or newest_seq + 1 (the number the next append gets) when every live message
// is older or the pool is empty.
//
// Numbers and times grow together, so this is a binary search over the numbers held, each
// probe a Pool::get (itself logarithmic, indexed or not): O(log^2 n) frame looks. Times
// are taken before an appender waits for the lock, so two concurrent appends may carry their
// times in the opposite order of their numbers; the search treats times as non-decreasing
// and then finds one of the few neighbouring candidates.
Result<uint64_t> find_time(const Pool& pool, uint64_t timestamp_ns);

}  // namespace qrl
