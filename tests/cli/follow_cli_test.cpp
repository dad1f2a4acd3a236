// follow as a user meets it: messages lost to a small pool and damaged ones are each named on
// one line, --strict stops at a loss, --new waits for what comes next, --last starts with the
// newest; --where chooses by the data in get, follow and export; get names the numbers a pool
// holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

// Byte offsets into the pool file, which the tests read raw beside the library. They must follow
// the file's layout: if a header field moves, these have to move with it.
constexpr uint64_t kIndexCapacityOff = 32;
constexpr uint64_t kRingOffsetOff = 40;
constexpr uint64_t kWaitRequestsOff = 112;
// The index starts here with 16 bytes for a slot, as the damage test below computes it.
constexpr uint64_t kIndexOff = 4096;

// Gives a test its own temporary directory, used both by the client in this process and by the
// commands it runs, so that what one appends the other can read.
class FollowCliTest : public ::testing::Test {
 protected:
  // Runs a command to its end and returns its status and output. The --dir option goes in front of
  // the command name; args is taken by value, so the insertion leaves the caller's list as it was.
  Outcome q(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, "", dir.path());
  }
  // Returns while the command is still running, so a test can act on the pool meanwhile and then
  // collect the result with finish().
  Started start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.path()});
    return start_cli(args, dir.path());
  }
  std::string pool_path(const std::string& name) const { return dir / (name + ".quorlane"); }

  // The oldest number the pool holds.
  static uint64_t oldest(const Pool& pool, uint64_t newest) {
    // Tries the numbers upward from 1 and takes the first that can be read, because get_json
    // throws for a dropped one. A damaged message throws as well and would be passed over.
    for (uint64_t seq = 1; seq <= newest; ++seq) {
      try {
        pool.get_json(seq);
        return seq;
      } catch (const Error&) {
      }
    }
    // No number up to newest could be read. The callers assert a result above 1 or 2, so this 0
    // fails the test there.
    return 0;
  }

  // Declared before client, which is built from its path; members are destroyed in reverse, so the
  // directory also outlives the client.
  TempDir dir;
  Client client{dir.path()};
};

std::string json_n(uint64_t n) { return "{\"n\":" + std::to_string(n) + "}"; }

// Both ends are included, and there is no newline at the end, because the result is compared with
// output already split by lines().
std::string gap_line(uint64_t a, uint64_t b) {
  return "quorlane: follow: messages " + std::to_string(a) + " to " + std::to_string(b) +
         " were dropped before they could be read (the pool is too small for this rate; see "
         "quorlane info)";
}

TEST_F(FollowCliTest, GetOfANumberNotHeldNamesTheNumbersHeld) {
  Pool empty = client.create_pool("empty");
  Outcome r = q({"get", "empty", "3"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test and whatever
  // follows the phrase is left open.
  EXPECT_EQ(r.err.rfind("quorlane: message 3 not found (the pool is empty)", 0), 0u) << r.err;

  Pool pool = client.create_pool("small", 65536);
  // Far more than 64 KiB can hold, so the oldest messages are dropped. The assertion below proves
  // it; without a drop, first - 1 would be 0 and no number to ask for.
  for (uint64_t n = 1; n <= 3000; ++n) pool.append_json(json_n(n));
  const uint64_t first = oldest(pool, 3000);
  ASSERT_GT(first, 1u);
  const std::string held = " not found (the pool holds " + std::to_string(first) + " to 3000)";
  // The very first number, the last one dropped and the one after the newest. If the oldest held
  // were 2001, these would be 1, 2000 and 3001.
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
    // The returned text is kept because message 1 will be gone from the pool by the time the
    // follower's output is compared with it.
    const std::string m1 = pool.append_json(json_n(1));
    std::vector<std::string> args{"follow", name, "--timeout", "60000"};
    if (strict) args.push_back("--strict");
    Started s = start(args);
    // The follower must have printed message 1 before it is stopped, or the gap it reports could
    // start at 1 instead of 2.
    ASSERT_EQ(wait_for_lines(s, 1, 20000).size(), 1u);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    for (uint64_t n = 2; n <= 3000; ++n) pool.append_json(json_n(n));
    const uint64_t first = oldest(pool, 3000);
    // At least message 2 has to be lost, so that the expected gap from 2 to first - 1 is not
    // empty.
    ASSERT_GT(first, 2u);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    if (strict) {
      // No signal is needed here: with --strict the follower ends by itself at the gap, having
      // printed message 1 and nothing after it.
      Outcome r = finish(s, 20000);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.out), std::vector<std::string>{m1});
      EXPECT_EQ(lines(r.err), std::vector<std::string>{gap_line(2, first - 1)});
      continue;
    }
    // With first at 2001 this is 1000 messages, and with message 1 printed earlier the follower
    // owes 1001 lines.
    const size_t held = 3000 - first + 1;
    const std::vector<std::string> got = wait_for_lines(s, 1 + held, 20000);
    ASSERT_EQ(got.size(), 1 + held);
    EXPECT_EQ(got[0], m1);
    EXPECT_EQ(got[1], pool.get_json(first));
    EXPECT_EQ(got.back(), pool.get_json(3000));
    // A loss does not end the lenient follower. It keeps waiting after it has caught up, so the
    // test ends it with a signal and leaves its exit status unchecked.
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
  // Appended any sooner, message 4 could count as already there when the follower starts, and
  // --new would then wait for a fifth.
  pool.append_json(json_n(4));
  Outcome r = finish(s, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), std::vector<std::string>{pool.get_json(4)});
}

TEST_F(FollowCliTest, FollowGoesPastADamagedMessageAndExitsOneAtTheEnd) {
  Pool pool = client.create_pool("p");
  for (uint64_t n = 1; n <= 20; ++n) pool.append_json(json_n(n));
  const std::string path = pool_path("p");
  // A message's slot is its number modulo the index capacity. With a capacity above 10 that is
  // slot 10, at 4096 + 160 = 4256, and its second eight bytes, at 4264, give the place in the
  // ring.
  const uint64_t slot = kIndexOff + (10 % read_u32(path, kIndexCapacityOff)) * 16;
  // Overwrites the first 16 bytes found there and leaves the index alone, so number 10 still leads
  // to a message but its bytes no longer hold up.
  write_bytes(path, read_u64(path, kRingOffsetOff) + read_u64(path, slot + 8),
              std::vector<uint8_t>(16, 0xA5));
  std::vector<std::string> expected;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    // Number 10 is left out because get_json would throw on it.
    if (seq != 10) expected.push_back(pool.get_json(seq));
  }
  // The damaged message does not count towards --max: 20 appended less 1 skipped makes 19 printed.
  // Reaching the maximum still gives status 1.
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

// The "seq" of each message line.
std::vector<uint64_t> seqs_of(const std::string& out) {
  std::vector<uint64_t> got;
  for (const std::string& line : lines(out)) {
    const size_t at = line.find("\"seq\":");
    // A line without the key gives 0, which matches no expected number and so shows up as a
    // mismatch. The key is 6 characters long and stoull stops at the first character that is no
    // digit.
    got.push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + 6)));
  }
  return got;
}

TEST_F(FollowCliTest, WhereChoosesByTheDataInEveryCommandThatLists) {
  Pool pool = client.create_pool("logs");
  const char* rows[] = {
      R"({"level":"info","user":{"id":1}})",  R"({"level":"error","user":{"id":2}})",
      R"({"level":"error","user":{"id":3}})", R"({"level":"warn","items":[{"sku":"A-1"}]})",
      R"({"level":"error","msg":"disk full"})",
  };
  // The rows become messages 1 to 5. They share the tag so that the --no-tag case has an empty
  // result although its expression matches three of them.
  for (const char* row : rows) pool.append_json(row, {"t"});
  // Repeated --where options must both hold: errors 2, 3 and 5 with an id of at least 3 leave 3. A
  // missing field passes != but not >=, so row 4 is in the result for != 2. --last counts after
  // the filter: the last two errors are 3 and 5, while filtering messages 4 and 5 would leave only
  // 5.
  struct Case {
    std::vector<std::string> args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {{"export", "logs", "--where", R"(.level == "error")"}, {2, 3, 5}},
      {{"export", "logs", "--where", R"(.level == "error")", "--where", ".user.id >= 3"}, {3}},
      {{"export", "logs", "--where", R"(.level == "error" and has(.msg))"}, {5}},
      {{"export", "logs", "--where", R"(.items[0].sku ~ "^A-")"}, {4}},
      {{"export", "logs", "--where", ".user.id != 2"}, {1, 3, 4, 5}},
      {{"export", "logs", "--where", R"(.level == "error")", "--no-tag", "t"}, {}},
      {{"get", "logs", "--last", "2", "--where", R"(.level == "error")"}, {3, 5}},
      {{"get", "logs", "--last", "9", "--where", "has(.user)"}, {1, 2, 3}},
      {{"follow", "logs", "--where", R"(.level == "error")", "--max", "2"}, {2, 3}},
      {{"follow", "logs", "--last", "2", "--where", R"(.level == "error")", "--max", "2"}, {3, 5}},
      {{"follow", "logs", "--where", ".user.id > 1", "--until-time", "now"}, {2, 3}},
  };
  for (const Case& c : cases) {
    Outcome r = q(c.args);
    // Reads args[3], so a case needs at least four arguments.
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[3]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seqs_of(r.out), c.seqs);
  }
}

TEST_F(FollowCliTest, ABadExpressionIsAUsageErrorThatSaysWhere) {
  // The pool exists and holds a message, so the usage error can come only from the expression.
  client.create_pool("logs").append_json("{}");
  Outcome r = q({"export", "logs", "--where", ".level = 1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Bytes are counted from 1: .level takes bytes 1 to 6, the space is 7 and the = is 8.
  EXPECT_EQ(r.err,
            "quorlane: --where: expected an operator: ==, !=, <, <=, >, >= or ~ at byte 8 of "
            "'.level = 1', found '=' (a single = does not compare: write ==) (kind Usage)\n");
  // This expression is well formed; what is refused is a filter together with a message number.
  EXPECT_EQ(q({"get", "logs", "1", "--where", ".a == 1"}).status, 2);
}

TEST_F(FollowCliTest, FollowLastPrintsTheNewestThenWhatComes) {
  Pool pool = client.create_pool("p");
  for (int i = 1; i <= 5; ++i) pool.append_json("{\"n\":" + std::to_string(i) + "}");
  // The maximum of 3 covers the two held messages, 4 and 5, and the one appended later, so the
  // command ends by itself.
  Started s = start({"follow", "p", "--last", "2", "--max", "3", "--timeout", "60000"});
  // The two held ones are out before the new one is appended.
  ASSERT_EQ(wait_for_lines(s, 2, 30000).size(), 2u);
  pool.append_json(R"({"n":6})");
  Outcome r = finish(s, 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(seqs_of(r.out), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(r.err, "");
  // More than the pool holds: all of it; --last excludes the other starts.
  EXPECT_EQ(seqs_of(q({"follow", "p", "--last", "50", "--max", "6"}).out),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(q({"follow", "p", "--last", "1", "--since", "2"}).status, 2);
  EXPECT_EQ(q({"follow", "p", "--last", "1", "--new"}).status, 2);
}

TEST_F(FollowCliTest, ASinceBelowTheOldestHeldIsNamedAsDropped) {
  Pool pool = client.create_pool("small", 65536);
  for (int i = 0; i < 2000; ++i) pool.append_json(R"({"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})");
  // The pool has just been filled, so there is an oldest number to take out of the optional.
  const uint64_t oldest = *pool.info().oldest_seq;
  ASSERT_GT(oldest, 1u);
  // Ends with a newline, unlike gap_line(), since it is compared with the whole error output.
  const std::string gap = "quorlane: follow: messages 1 to " + std::to_string(oldest - 1) +
                          " were dropped before they could be read (the pool is too small for "
                          "this rate; see quorlane info)\n";
  Outcome r = q({"follow", "small", "--since", "1", "--max", "1"});
  // A named loss leaves the status at 0, whereas a damaged message turns it into 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(seqs_of(r.out), std::vector<uint64_t>{oldest});
  EXPECT_EQ(r.err, gap);
  Outcome strict = q({"follow", "small", "--since", "1", "--max", "1", "--strict"});
  EXPECT_EQ(strict.status, 1);
  // The gap comes before the first message that could be printed, so --strict stops with no
  // output.
  EXPECT_EQ(strict.out, "");
  EXPECT_EQ(strict.err, gap);
  // From a number still held there is nothing to say.
  EXPECT_EQ(q({"follow", "small", "--since", std::to_string(oldest), "--max", "1"}).err, "");
}

}  // namespace
}  // namespace quorlane::cli_test
