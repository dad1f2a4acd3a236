// follow as a user meets it: messages lost to a small pool and damaged ones are each named on
// one line, --strict stops at a loss, --new waits for what comes next; get names the numbers
// a pool holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

constexpr uint64_t kIndexCapacityOff = 32;
constexpr uint64_t kRingOffsetOff = 40;
constexpr uint64_t kWaitRequestsOff = 112;
constexpr uint64_t kIndexOff = 4096;

class FollowCliTest : public ::testing::Test {
 protected:
  Outcome q(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, "", dir.path());
  }
  Started start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.path()});
    return start_cli(args, dir.path());
  }
  std::string pool_path(const std::string& name) const { return dir / (name + ".quorlane"); }

  // The oldest number the pool holds.
  static uint64_t oldest(const Pool& pool, uint64_t newest) {
    for (uint64_t seq = 1; seq <= newest; ++seq) {
      try {
        pool.get_json(seq);
        return seq;
      } catch (const Error&) {
      }
    }
    return 0;
  }

  TempDir dir;
  Client client{dir.path()};
};

std::string json_n(uint64_t n) { return "{\"n\":" + std::to_string(n) + "}"; }

std::string gap_line(uint64_t a, uint64_t b) {
  return "quorlane: follow: messages " + std::to_string(a) + " to " + std::to_string(b) +
         " were dropped before they could be read (the pool is too small for this rate; see "
         "quorlane info)";
}

TEST_F(FollowCliTest, GetOfANumberNotHeldNamesTheNumbersHeld) {
  Pool empty = client.create_pool("empty");
  Outcome r = q({"get", "empty", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quorlane: message 3 not found (the pool is empty)", 0), 0u) << r.err;

  Pool pool = client.create_pool("small", 65536);
  for (uint64_t n = 1; n <= 3000; ++n) pool.append_json(json_n(n));
  const uint64_t first = oldest(pool, 3000);
  ASSERT_GT(first, 1u);
  const std::string held = " not found (the pool holds " + std::to_string(first) + " to 3000)";
  for (uint64_t seq : {uint64_t{1}, first - 1, uint64_t{3001}}) {
    r = q({"get", "small", std::to_string(seq)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quorlane: message " + std::to_string(seq) + held, 0), 0u) << r.err;
  }
}

// The follower is stopped (SIGSTOP) after its first message while the pool is lapped.
TEST_F(FollowCliTest, FollowNamesWhatWasDroppedAndStrictStopsThere) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "lenient");
    const std::string name = strict ? "strict" : "lenient";
    Pool pool = client.create_pool(name, 65536);
    const std::string m1 = pool.append_json(json_n(1));
    std::vector<std::string> args{"follow", name, "--timeout", "60000"};
    if (strict) args.push_back("--strict");
    Started s = start(args);
    ASSERT_EQ(wait_for_lines(s, 1, 20000).size(), 1u);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    for (uint64_t n = 2; n <= 3000; ++n) pool.append_json(json_n(n));
    const uint64_t first = oldest(pool, 3000);
    ASSERT_GT(first, 2u);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    if (strict) {
      Outcome r = finish(s, 20000);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.out), std::vector<std::string>{m1});
      EXPECT_EQ(lines(r.err), std::vector<std::string>{gap_line(2, first - 1)});
      continue;
    }
    const size_t held = 3000 - first + 1;
    const std::vector<std::string> got = wait_for_lines(s, 1 + held, 20000);
    ASSERT_EQ(got.size(), 1 + held);
    EXPECT_EQ(got[0], m1);
    EXPECT_EQ(got[1], pool.get_json(first));
    EXPECT_EQ(got.back(), pool.get_json(3000));
    EXPECT_TRUE(running(s));
    kill(s.pid, SIGTERM);
    Outcome r = finish(s, 20000);
    EXPECT_EQ(lines(r.err), std::vector<std::string>{gap_line(2, first - 1)});
  }
}

TEST_F(FollowCliTest, FollowNewPrintsOnlyWhatIsAppendedAfterItStarts) {
  Pool pool = client.create_pool("p");
  for (uint64_t n = 1; n <= 3; ++n) pool.append_json(json_n(n));
  Started s = start({"follow", "p", "--new", "--max", "1", "--timeout", "60000"});
  // Counted among the pool's waiters: it has looked at the pool and found nothing new.
  while (read_u32(pool_path("p"), kWaitRequestsOff) == 0) ASSERT_TRUE(running(s));
  pool.append_json(json_n(4));
  Outcome r = finish(s, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), std::vector<std::string>{pool.get_json(4)});
}

TEST_F(FollowCliTest, FollowGoesPastADamagedMessageAndExitsOneAtTheEnd) {
  Pool pool = client.create_pool("p");
  for (uint64_t n = 1; n <= 20; ++n) pool.append_json(json_n(n));
  const std::string path = pool_path("p");
  const uint64_t slot = kIndexOff + (10 % read_u32(path, kIndexCapacityOff)) * 16;
  write_bytes(path, read_u64(path, kRingOffsetOff) + read_u64(path, slot + 8),
              std::vector<uint8_t>(16, 0xA5));
  std::vector<std::string> expected;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    if (seq != 10) expected.push_back(pool.get_json(seq));
  }
  Outcome r = q({"follow", "p", "--max", "19"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), expected);
  EXPECT_EQ(lines(r.err), std::vector<std::string>{
                              "quorlane: follow: message 10 is damaged (skipped; run quorlane "
                              "doctor on the pool)"});
  r = q({"get", "p", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quorlane: message 10 is damaged", 0), 0u) << r.err;
}

}  // namespace
}  // namespace quorlane::cli_test
