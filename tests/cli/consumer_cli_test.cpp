// quorlane consumer and follow --consumer: managing consumers, pulling through one, and a
// message whose line could not be written staying unacknowledged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli_support.h"

namespace quorlane::cli_test {
namespace {

// Every test starts with a pool named orders that holds messages 1 to 3, made through the command
// alone. A failed assertion in SetUp keeps the test body from running on a half-made pool.
class ConsumerCliTest : public ::testing::Test {
 protected:
  Outcome q(std::vector<std::string> args) {
    // Put before the command name, so the same temporary directory serves each call.
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, "", dir.path());
  }
  void SetUp() override {
    ASSERT_EQ(q({"create", "orders"}).status, 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(q({"append", "orders", "{\"i\":" + std::to_string(i) + "}", "-q"}).status, 0);
  }
  TempDir dir;
};

TEST_F(ConsumerCliTest, AddListInfoRemove) {
  Outcome added = q({"consumer", "add", "orders", "billing", "--ack-wait", "2s", "--max-pending", "5"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("ack wait:          2000 ms"), std::string::npos) << added.out;
  ASSERT_EQ(q({"consumer", "add", "orders", "late", "--start", "new"}).status, 0);
  ASSERT_EQ(q({"consumer", "add", "orders", "mid", "--start", "2"}).status, 0);

  std::vector<std::string> table = lines(q({"consumer", "ls", "orders"}).out);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].substr(0, 4), "NAME");
  EXPECT_EQ(table[1].substr(0, 7), "billing");
  Outcome json = q({"consumer", "info", "orders", "mid", "--json"});
  // The ack floor is the first number not yet acknowledged, not the last one that was: starting at
  // 2 gives 2, and starting at new, with 3 messages stored, gives 4.
  EXPECT_NE(json.out.find("\"ack_floor\":2,"), std::string::npos) << json.out;
  EXPECT_NE(q({"consumer", "info", "orders", "late", "--json"}).out.find("\"ack_floor\":4,"), std::string::npos);
  // The lag counts messages still ahead of a consumer: 3 for billing, which starts at message 1, 2
  // for mid and 0 for late.
  EXPECT_NE(q({"info", "orders"}).out.find("consumers  3 (largest lag 3)"), std::string::npos);

  // As elsewhere in the command, a value that cannot be parsed ends with 2, while a name that is
  // refused or not found ends with 1.
  struct Refused {
    std::vector<std::string> args;
    int status;
    const char* message;
  } refused[] = {
      {{"consumer", "add", "orders", "billing"}, 1, "consumer already exists"},
      {{"consumer", "add", "orders", "x", "--ack-wait", "soon"}, 2, "invalid duration"},
      {{"consumer", "add", "orders", "x", "--start", "yesterday-ish"}, 2, "--start"},
      {{"consumer", "add", "orders", "a/b"}, 1, "must not contain path separators"},
      {{"consumer", "info", "orders", "nobody"}, 1, "consumer not found"},
      {{"follow", "orders", "--consumer", "nobody"}, 1, "consumer not found"},
  };
  for (const Refused& r : refused) {
    Outcome o = q(r.args);
    EXPECT_EQ(o.status, r.status) << r.args.back() << ": " << o.err;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
  }

  ASSERT_EQ(q({"consumer", "rm", "orders", "late"}).status, 0);
  // The heading and the two consumers that are left.
  EXPECT_EQ(lines(q({"consumer", "ls", "orders"}).out).size(), 3u);
  ASSERT_EQ(q({"rm", "orders"}).status, 0);
  EXPECT_NE(::access((dir / "orders.quorlane.consumers").c_str(), F_OK), 0) << "removed with its pool";
}

TEST_F(ConsumerCliTest, FollowAcknowledgesOnlyWhatItCouldWrite) {
  // The hour keeps an unacknowledged message from being delivered again while the test runs.
  ASSERT_EQ(q({"consumer", "add", "orders", "c", "--ack-wait", "1h"}).status, 0);
  Outcome first = q({"follow", "orders", "--consumer", "c", "--max", "1", "--data"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\"i\":1}\n");

  // Standard output that refuses the line: the message stays delivered, unacknowledged.
  const std::string command = std::string(QUORLANE_CLI) + " --dir " + dir.path() +
                              " follow orders --consumer c --max 1 > /dev/full 2>/dev/null";
  // Goes through the shell for the redirection: writes to /dev/full fail as on a full disk, which
  // the captured output of run_cli cannot imitate.
  const int raw = std::system(command.c_str());
  // The exit status has a meaning only if the process ended by itself, so this is checked first.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  Outcome info = q({"consumer", "info", "orders", "c", "--json"});
  // Message 1 is acknowledged, so the floor is 2. Message 2 was claimed but not written, so the
  // next claim is 3 and one message is pending.
  EXPECT_NE(info.out.find("\"ack_floor\":2,\"claim_seq\":3,\"pending\":1"), std::string::npos) << info.out;

  // The next follower goes on after it; 2 comes back only once its hour has passed.
  Outcome rest = q({"follow", "orders", "--consumer", "c", "--timeout", "200", "--data"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  // Ending at the timeout with only message 3 shows that message 2 is still held back.
  EXPECT_EQ(rest.out, "{\"i\":3}\n");
}

TEST_F(ConsumerCliTest, FollowFiltersAcknowledgeWhatTheyLeaveOut) {
  ASSERT_EQ(q({"append", "orders", "{\"i\":4}", "--tag", "paid", "-q"}).status, 0);
  ASSERT_EQ(q({"append", "orders", "{\"i\":5}", "--tag", "paid", "-q"}).status, 0);
  ASSERT_EQ(q({"consumer", "add", "orders", "c", "--ack-wait", "1h"}).status, 0);
  // Messages 1 to 3 lack the tag, and 1 fails the condition as well. The limit counts printed
  // messages only: with --max 1 the command still gets as far as message 4.
  Outcome paid = q({"follow", "orders", "--consumer", "c", "--where", ".i >= 2", "--tag", "paid",
                    "--max", "1", "--data"});
  ASSERT_EQ(paid.status, 0) << paid.err;
  EXPECT_EQ(paid.out, "{\"i\":4}\n");
  // 1 to 3 were left out and are done with, not pending until their hour has passed.
  Outcome info = q({"consumer", "info", "orders", "c", "--json"});
  // Four messages are done with, three left out and one printed, so the floor and the next claim
  // are both 5.
  EXPECT_NE(info.out.find("\"ack_floor\":5,\"claim_seq\":5,\"pending\":0"), std::string::npos)
      << info.out;
  // Message 5 carries the tag paid and not none, so excluding none lets it through.
  Outcome rest = q({"follow", "orders", "--consumer", "c", "--no-tag", "none", "--where", ".i > 4",
                    "--timeout", "200", "--data"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(rest.out, "{\"i\":5}\n");

  // The first condition lacks its right side. The other two options choose messages by time, which
  // the command refuses to combine with a consumer.
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--where", ".i >"}, "expected"},
      {{"--since-time", "-1h"}, "excludes"},
      {{"--until-time", "-1h"}, "excludes"},
  };
  for (const Refused& r : refused) {
    std::vector<std::string> args = {"follow", "orders", "--consumer", "c", "--timeout", "0"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Outcome o = q(args);
    EXPECT_EQ(o.status, 2) << r.args.front() << ": " << o.err;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace quorlane::cli_test
