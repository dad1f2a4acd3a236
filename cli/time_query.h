// Moments given on the command line: RFC 3339 times and times relative to now.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qrl::cli {

// Nanoseconds since the Unix epoch of "2024-05-01T12:00:00Z", "2024-05-01T14:00:00.5+02:00"
// (RFC 3339; a space or a lowercase t and z are taken too), "2024-05-01" (midnight UTC),
// "now", or a time before now: "-30s", "-10m", "-2h", "-7d", "-500ms". nullopt when the text
// is none of these or lies before 1970.
std::optional<uint64_t> parse_time(std::string_view text, uint64_t now_ns);

// The same, or a Usage failure naming the option and the forms it takes.
uint64_t parse_time_option(std::string_view text, const char* option, uint64_t now_ns);

// The wall clock, nanoseconds since the epoch.
uint64_t wall_clock_ns();

}  // namespace qrl::cli
