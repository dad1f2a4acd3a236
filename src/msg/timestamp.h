// Timestamps: nanoseconds since the Unix epoch, and their RFC 3339 UTC text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/time_text.h"

namespace qrl {

// The wall clock in nanoseconds since the epoch. Fails with Internal "time went backwards"
// (a ClockErrorCause holding the difference) when the clock reads before 1970.
Result<uint64_t> now_ns();

// The nanosecond count of a wall-clock reading of `sec` seconds plus `nsec` nanoseconds
// (0 <= nsec < 1e9) since the epoch; the same failure as now_ns for readings before it.
Result<uint64_t> ns_since_epoch(int64_t sec, int64_t nsec);

// "YYYY-MM-DDTHH:MM:SSZ", with ".fraction" (1 to 9 digits, no trailing zeros) before the "Z"
// when the nanoseconds are not zero.
Result<std::string> format_ts(uint64_t ns);


}  // namespace qrl
