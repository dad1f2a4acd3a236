#include "time_query.h"

#include <time.h>

#include <string>

#include "failure.h"

namespace qrl::cli {
namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's method).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t n, unsigned& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<uint64_t> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  unsigned year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  int64_t offset_s = 0;
  uint64_t frac_ns = 0;
  if (pos < text.size()) {
    const char sep = text[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
      return std::nullopt;
    }
    // 60 is a leap second; it is read as the first instant of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      size_t n = 0;
      uint64_t scale = kNsPerSec;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (n < 9) {
          scale /= 10;
          frac_ns += static_cast<uint64_t>(text[pos] - '0') * scale;
        }
        ++pos;
        ++n;
      }
      if (n == 0) return std::nullopt;
    }
    if (pos >= text.size()) return std::nullopt;  // a time needs its offset
    const char zone = text[pos++];
    if (zone == 'Z' || zone == 'z') {
      offset_s = 0;
    } else if (zone == '+' || zone == '-') {
      unsigned oh, om;
      if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
          oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset_s = (zone == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }
  const int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                       second - offset_s;
  if (secs < 0) return std::nullopt;
  return static_cast<uint64_t>(secs) * kNsPerSec + frac_ns;
}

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
  if (n > UINT64_MAX / unit_ns) return 0;
  const uint64_t back = n * unit_ns;
  return back > now_ns ? 0 : now_ns - back;
}

}  // namespace

std::optional<uint64_t> parse_time(std::string_view text, uint64_t now_ns) {
  if (text == "now") return now_ns;
  if (!text.empty() && text[0] == '-') return parse_relative(text, now_ns);
  return parse_rfc3339(text);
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
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qrl::cli
