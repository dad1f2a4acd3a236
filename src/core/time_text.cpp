#include "core/time_text.h"

#include <cstring>
#include <string_view>

namespace qrl {

namespace {

struct CivilDate {
  uint64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01. Works in 400-year eras of
// 146097 days, counted from 0000-03-01 so that the leap day ends each year.
CivilDate civil_from_days(uint64_t days) {
  const uint64_t z = days + 719468;  // days from 0000-03-01 to 1970-01-01
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;                                  // [0, 146096]
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const uint64_t mp = (5 * doy + 2) / 153;                               // March = 0
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// "00" to "99": two digits a lookup, where the digit by digit form divides twice as often.
struct DigitPairs {
  char text[200] = {};
  constexpr DigitPairs() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kPairs;

char* put2(char* p, unsigned v) {
  std::memcpy(p, kPairs.text + 2 * v, 2);
  return p + 2;
}

}  // namespace

size_t format_ts_to(uint64_t ns, char* out) {
  const uint64_t secs = ns / 1000000000ull;
  unsigned frac = static_cast<unsigned>(ns % 1000000000ull);
  const CivilDate date = civil_from_days(secs / 86400);
  const unsigned sod = static_cast<unsigned>(secs % 86400);

  // Years stay within 1970..2554 for 64-bit input, so four digits always suffice.
  const unsigned year = static_cast<unsigned>(date.year);
  char* p = out;
  p = put2(p, year / 100);
  p = put2(p, year % 100);
  *p++ = '-';
  p = put2(p, date.month);
  *p++ = '-';
  p = put2(p, date.day);
  *p++ = 'T';
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);
  if (frac != 0) {
    // All nine digits, then the trailing zeros dropped: at least one digit is not zero.
    *p++ = '.';
    *p++ = static_cast<char>('0' + frac / 100000000);
    frac %= 100000000;
    p = put2(p, frac / 1000000);
    p = put2(p, frac / 10000 % 100);
    p = put2(p, frac / 100 % 100);
    p = put2(p, frac % 100);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return static_cast<size_t>(p - out);
}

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

}  // namespace

std::optional<uint64_t> parse_ts_text(std::string_view text) {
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
  // Later than every timestamp: the last one, so that "since then" selects nothing.
  if (static_cast<uint64_t>(secs) > (UINT64_MAX - frac_ns) / kNsPerSec) return UINT64_MAX;
  return static_cast<uint64_t>(secs) * kNsPerSec + frac_ns;
}

}  // namespace qrl
