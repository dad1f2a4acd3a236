// The relay's window of publishes awaiting their acknowledgement, without a server.
#include "relay_ack_window.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrl::cli {
namespace {

TEST(AckWindow, StoredPrefixAdvancesOnlyOverAnsweredMessages) {
  AckWindow w(8);
  w.reset(10);
  for (uint64_t s = 10; s <= 14; ++s) w.sent(s);
  // Answers out of order: the prefix waits for 10.
  w.resolve(12, Outcome::Stored, "", 102);
  w.resolve(11, Outcome::Stored, "", 101);
  EXPECT_EQ(w.stored_through(), 9u);
  w.resolve(10, Outcome::Stored, "", 100);
  EXPECT_EQ(w.stored_through(), 12u);
  EXPECT_EQ(w.last_stream_seq(), 102u);
  // A second answer for one message, or one outside the window, changes nothing.
  w.resolve(12, Outcome::Unanswered);
  w.resolve(99, Outcome::Unanswered);
  EXPECT_FALSE(w.broken());
  // Messages the pool dropped count as done.
  w.resolve(13, Outcome::Stored, "", 103);
  w.resolve(14, Outcome::Stored, "", 104);
  w.skipped(15, 17);
  EXPECT_EQ(w.stored_through(), 17u);
  EXPECT_THROW(w.sent(19), std::logic_error);
}

TEST(AckWindow, AFailureBreaksTheWindowAndKeepsTheFirstRefusal) {
  AckWindow w(8);
  w.reset(1);
  const auto t0 = AckWindow::Clock::now();
  for (uint64_t s = 1; s <= 4; ++s) w.sent(s, t0 + std::chrono::seconds(s));
  w.resolve(1, Outcome::Stored, "", 1);
  w.resolve(3, Outcome::Refused, "too large", 0);
  w.resolve(4, Outcome::Refused, "also refused", 0);
  EXPECT_TRUE(w.broken());
  EXPECT_EQ(w.refusal(), "too large");
  EXPECT_EQ(w.refused_seq(), 3u);
  EXPECT_EQ(w.stored_through(), 1u);
  EXPECT_EQ(w.oldest_unsettled_since(), t0 + std::chrono::seconds(2));
  EXPECT_FALSE(w.wait_for_room([] { return false; }));
  w.reset(2);
  EXPECT_FALSE(w.broken());
  EXPECT_EQ(w.refusal(), "");
  EXPECT_EQ(w.oldest_unsettled_since(), std::nullopt);
}

TEST(AckWindow, AFullWindowWaitsForAnAnswerFromAnotherThread) {
  AckWindow w(2);
  w.reset(1);
  w.sent(1);
  w.sent(2);
  std::thread acker([&] { w.resolve(1, Outcome::Stored, "", 1); });
  EXPECT_TRUE(w.wait_for_room([] { return false; }));
  acker.join();
  w.sent(3);
  // Full again, and nobody answers: a stop request ends the wait.
  EXPECT_FALSE(w.wait_for_room([] { return true; }));
}

}  // namespace
}  // namespace qrl::cli
