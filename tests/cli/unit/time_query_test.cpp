// The moments the command reads from --since-time and --until-time.
#include "time_query.h"

#include <gtest/gtest.h>

#include "failure.h"

namespace qrl::cli {
namespace {

constexpr uint64_t kSec = 1000000000ull;
// 2024-05-01T12:00:00Z.
constexpr uint64_t kNoon = 1714564800ull * kSec;

TEST(TimeQueryTest, ReadsRfc3339AndTimesBeforeNow) {
  // kNoon is both the expected moment and the "now" handed to parse_time, so relative texts count
  // back from it: -2h gives kNoon minus 7200 seconds. An offset is subtracted to reach UTC: 14:30
  // at +02:30 is 12:00Z.
  const struct {
    const char* text;
    uint64_t ns;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00Z", kNoon},
      {"2024-05-01t12:00:00z", kNoon},
      {"2024-05-01 12:00:00Z", kNoon},
      {"2024-05-01T14:30:00+02:30", kNoon},
      {"2024-05-01T07:00:00-05:00", kNoon},
      {"2024-05-01T12:00:00.5Z", kNoon + kSec / 2},
      {"2024-05-01T12:00:00.000000001Z", kNoon + 1},
      {"2024-05-01T12:00:00.1234567891Z", kNoon + 123456789},  // digits past 9 are dropped
      {"2024-05-01", kNoon - 12 * 3600 * kSec},
      {"2024-02-29T00:00:00Z", 1709164800ull * kSec},
      {"2000-03-01T00:00:00Z", 951868800ull * kSec},
      {"now", kNoon},
      {"-500ms", kNoon - kSec / 2},
      {"-30s", kNoon - 30 * kSec},
      {"-10m", kNoon - 600 * kSec},
      {"-10min", kNoon - 600 * kSec},
      {"-2h", kNoon - 7200 * kSec},
      {"-7d", kNoon - 7 * 86400 * kSec},
      {"-999999999d", 0},  // before the epoch: the epoch
  };
  for (const auto& c : cases) {
    std::optional<uint64_t> ns = parse_time(c.text, kNoon);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(ns.has_value()) << c.text;
    EXPECT_EQ(*ns, c.ns) << c.text;
  }
}

TEST(TimeQueryTest, RefusesWhatIsNotAMoment) {
  // A written date before 1970 is refused, whereas a relative time that reaches before it is
  // clamped to 0 in the test above.
  for (const char* text :
       {"", "yesterday", "2024-5-1", "2024-13-01", "2023-02-29", "2024-04-31", "2024-05-01T",
        "2024-05-01T12:00Z", "2024-05-01T12:00:00", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
        "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00Zx",
        "1969-12-31T23:59:59Z", "-", "-m", "-10", "-10y", "10m", "+10m"}) {
    EXPECT_FALSE(parse_time(text, kNoon).has_value()) << text;
  }
  // The same bad text gives an empty optional from parse_time but a Failure from
  // parse_time_option.
  EXPECT_THROW(parse_time_option("-10y", "--since-time", kNoon), Failure);
}

}  // namespace
}  // namespace qrl::cli
