/*
 * Turns a time argument into nanoseconds since the epoch. parse_time sends a leading '-' to the
 * relative parser and other text except "now" to parse_ts_text, while parse_time_option turns a
 * nullopt into a thrown usage failure. The caller passes in the current time, so several options
 * can be measured from one moment.
 */
#include "time_query.h"

#include <time.h>

#include <string>

#include "core/time_text.h"
#include "failure.h"

namespace qrl::cli {
namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

std::optional<uint64_t> parse_relative(std::string_view text, uint64_t now_ns) {
  if (text.size() < 3 || text[0] != '-') return std::nullopt;
  text.remove_prefix(1);
  size_t end = 0;
  uint64_t n = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    if (n > UINT64_MAX / 10 - 1) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(text[end] - '0');
    ++end;
  }
  if (end == 0) return std::nullopt;
  // All that follows the digits must be one unit, so "-1h30m" and "-1.5h" are refused.
  const std::string_view unit = text.substr(end);
  uint64_t unit_ns;
  if (unit == "ms") {
    unit_ns = 1000000;
  } else if (unit == "s") {
    unit_ns = kNsPerSec;
  } else if (unit == "m" || unit == "min") {
    unit_ns = 60 * kNsPerSec;
  } else if (unit == "h") {
    unit_ns = 3600 * kNsPerSec;
  } else if (unit == "d") {
    unit_ns = 86400 * kNsPerSec;
  } else {
    return std::nullopt;
  }
  // A span too long for 64 bits, such as "-213504d", reaches back past the epoch and gives 0, like
  // any span longer than now_ns.
  if (n > UINT64_MAX / unit_ns) return 0;
  const uint64_t back = n * unit_ns;
  return back > now_ns ? 0 : now_ns - back;
}

}  // namespace

std::optional<uint64_t> parse_time(std::string_view text, uint64_t now_ns) {
  if (text == "now") return now_ns;
  if (!text.empty() && text[0] == '-') return parse_relative(text, now_ns);
  return parse_ts_text(text);
}

uint64_t parse_time_option(std::string_view text, const char* option, uint64_t now_ns) {
  std::optional<uint64_t> ns = parse_time(text, now_ns);
  if (!ns) {
    throw Failure::usage(std::string("invalid time \"") + std::string(text) + "\" for " + option +
                         ": give an RFC 3339 time such as 2024-05-01T12:00:00Z, or a time "
                         "before now such as -10m, -2h or -7d");
  }
  return *ns;
}

uint64_t wall_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying, so the product is computed in 64 bits.
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qrl::cli
