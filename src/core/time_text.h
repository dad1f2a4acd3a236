// The RFC 3339 text of a timestamp (nanoseconds since the Unix epoch), in UTC: the one
// formatter behind message times and pool information.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrl {

// Longest text format_ts_to produces: "2554-07-21T23:34:33.709551615Z".
inline constexpr size_t kTimestampTextMax = 30;

// "YYYY-MM-DDTHH:MM:SSZ", with ".fraction" (1 to 9 digits, no trailing zeros) before the "Z"
// when the nanoseconds are not zero, written into `out` (room for kTimestampTextMax bytes).
// Returns its length. Every 64-bit input has a text (years 1970 to 2554).
size_t format_ts_to(uint64_t ns, char* out);

}  // namespace qrl
