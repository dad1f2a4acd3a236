/*
 * Checks the conversion between nanoseconds since 1970 and UTC text in both directions. A table
 * fixes the calendar edges, a random run compares the formatter with gmtime_r and reads each text
 * back, and the last test covers the reader at the limits of uint64_t.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "core/pool_info.h"

namespace qrl {
namespace {

std::string text_of(uint64_t ns) {
  char out[kTimestampTextMax];
  // The returned length sets the string's size, so the buffer needs no terminating NUL.
  return std::string(out, format_ts_to(ns, out));
}

// Message times and pool information share this formatter; pool information's wrapper is
// checked on the same table.
TEST(TimeText, WritesUtcTextWithTrimmedFraction) {
  // The rows sit on calendar edges: 2000 is a leap year because it divides by 400, while 2100 is
  // not, so one second after 2100-02-28T23:59:59Z comes March 1.
  struct Case {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {5, "1970-01-01T00:00:00.000000005Z"},
      {1000000, "1970-01-01T00:00:00.001Z"},
      {86400000000000, "1970-01-02T00:00:00Z"},
      {1700000000123456789, "2023-11-14T22:13:20.123456789Z"},
      {1700000000500000000, "2023-11-14T22:13:20.5Z"},
      {1700000000000000001, "2023-11-14T22:13:20.000000001Z"},
      {1700000000120000000, "2023-11-14T22:13:20.12Z"},
      {1709164800000000000, "2024-02-29T00:00:00Z"},
      {1709210096000000000, "2024-02-29T12:34:56Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},
      {4107542399000000000, "2100-02-28T23:59:59Z"},
      {4107542400000000000, "2100-03-01T00:00:00Z"},
      {946684799999999999, "1999-12-31T23:59:59.999999999Z"},
      {UINT64_MAX, "2554-07-21T23:34:33.709551615Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.ns), c.text) << c.ns;
    EXPECT_EQ(format_timestamp_ns(c.ns), c.text) << c.ns;
  }
}

TEST(TimeText, AgreesWithTheCLibraryOverTheWholeRange) {
  // A fixed seed keeps the run repeatable, so a failing value turns up again on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Every fourth with a fraction of few digits, whose trailing zeros are dropped.
    const uint64_t ns = i % 4 == 0 ? rng() / 1000000 * 1000000 + i % 1000 * 1000 : rng();
    // The largest input is 18446744073 seconds, which does not fit in 32 bits, so the comparison
    // relies on a 64-bit time_t.
    const time_t secs = static_cast<time_t>(ns / 1000000000);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
    char expect[64];
    std::snprintf(expect, sizeof expect, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string fraction;
    // Whole seconds get no decimal point at all. Otherwise nine digits are written and the
    // trailing zeros cut, .120000000 becoming .12; since frac is not 0, a digit remains after the
    // point.
    if (const uint64_t frac = ns % 1000000000; frac != 0) {
      char digits[16];
      std::snprintf(digits, sizeof digits, ".%09llu", static_cast<unsigned long long>(frac));
      fraction = digits;
      fraction.erase(fraction.find_last_not_of('0') + 1);
    }
    const std::string text = text_of(ns);
    ASSERT_EQ(text, expect + fraction + "Z") << ns;
    ASSERT_LE(text.size(), kTimestampTextMax);
    // Reading the text back must give the same nanosecond, so trimming the zeros loses nothing.
    ASSERT_EQ(parse_ts_text(text), ns) << text;
  }
}

// The reader's own edges; the forms it takes are covered where the command reads times.
TEST(TimeText, ReadsMomentsOutsideTheRangeAtItsEnds) {
  // The first two name the same instant, as 01:34:33 at +02:00 is 23:34:33 UTC the day before. The
  // third is one nanosecond beyond the range, and it and the year 9999 are held at the maximum
  // instead of wrapping.
  for (const char* text : {"2554-07-21T23:34:33.709551615Z", "2554-07-22T01:34:33.709551615+02:00",
                           "2554-07-21T23:34:33.709551616Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_EQ(parse_ts_text(text), UINT64_MAX) << text;
  }
  // One nanosecond below the limit is still exact, so the clamping does not start early.
  EXPECT_EQ(parse_ts_text("2554-07-21T23:34:33.709551614Z"), UINT64_MAX - 1);
  // The lower end differs: a moment before 1970 is refused, not raised to 0.
  EXPECT_FALSE(parse_ts_text("1969-12-31T23:59:59.999999999Z").has_value());
}

}  // namespace
}  // namespace qrl
