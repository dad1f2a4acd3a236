// The RFC 3339 text of a timestamp (nanoseconds since the Unix epoch), in UTC: the one
// formatter behind message times and pool information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qrl {

// Longest text format_ts_to produces: "2554-07-21T23:34:33.709551615Z".
inline constexpr size_t kTimestampTextMax = 30;

// "YYYY-MM-DDTHH:MM:SSZ", with ".fraction" (1 to 9 digits, no trailing zeros) before the "Z"
// when the nanoseconds are not zero, written into `out` (room for kTimestampTextMax bytes).
// Returns its length. Every 64-bit input has a text (years 1970 to 2554).
size_t format_ts_to(uint64_t ns, char* out);

// The timestamp of an RFC 3339 date-time: "2024-05-01T12:00:00Z", "2024-05-01T14:00:00.5+02:00"
// (a space or a lowercase t and z are taken too; fraction digits past the ninth are dropped; a
// leap second is the first instant of the next minute), or of a date alone, "2024-05-01"
// (midnight UTC). nullopt when the text is none of these or lies before 1970; a moment after
// the last timestamp (in 2554) gives that last one, UINT64_MAX.
std::optional<uint64_t> parse_ts_text(std::string_view text);

}  // namespace qrl
