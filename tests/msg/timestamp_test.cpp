/*
 * Compares timestamp text with the engine formatter's output, and checks both the live clock
 * reading and the seconds-and-nanoseconds conversion with fixed inputs, so the error path needs no
 * change to the system clock.
 */
#include "msg/timestamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "msg/error_causes.h"

namespace qrl {
namespace {

// The text itself is the engine's formatter's, tested with it (tests/core/time_text_test.cpp).
TEST(FormatTs, GivesTheEngineFormattersText) {
  for (uint64_t ns : {uint64_t{0}, uint64_t{1700000000123456789}, UINT64_MAX}) {
    char want[kTimestampTextMax];
    auto text = format_ts(ns);
    ASSERT_TRUE(text.ok());
    // The string takes its length from the formatter's return value, and the constructor reads the
    // buffer only after that call has filled it.
    EXPECT_EQ(*text, std::string(want, format_ts_to(ns, want)));
  }
}

TEST(NowNs, ReadsTheWallClock) {
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  auto ns = now_ns();
  ASSERT_TRUE(ns.ok());
  // Whole seconds only: generous against a slow machine.
  EXPECT_GE(*ns / 1000000000, before);
  EXPECT_LE(*ns / 1000000000, before + 60);
}

TEST(NowNs, ClockBeforeTheEpochIsAnInternalError) {
  // The nanoseconds count forward from the negative second: -2 s + 0.25 s is -1.75 s, hence
  // 1750000000 ns behind.
  auto ns = ns_since_epoch(-2, 250000000);
  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(ns.error().message(), "time went backwards");
  auto* cause = dynamic_cast<const ClockErrorCause*>(ns.error().source());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->behind(), std::chrono::nanoseconds(1750000000));

  EXPECT_EQ(*ns_since_epoch(0, 0), 0u);
  EXPECT_EQ(*ns_since_epoch(1700000000, 123456789), 1700000000123456789ull);
}

}  // namespace
}  // namespace qrl
