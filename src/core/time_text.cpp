#include "core/time_text.h"

#include <cstring>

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

}  // namespace qrl
