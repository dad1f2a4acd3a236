// Bulk input (append -, import): how far it got is said on Ctrl-C, SIGTERM and a bad line;
// a count shows on a terminal; indented JSON gets the hint that input is one object per line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

class BulkInputCliTest : public ::testing::Test {
 protected:
  TempDir dir;
  Client client{dir.path()};
};

TEST_F(BulkInputCliTest, ASignalEndsTheInputWithTheCountStored) {
  struct Case {
    const char* command;
    int sig;
    const char* line1;
    const char* line2;
  } cases[] = {
      {"append", SIGINT, R"({"n":1})", R"({"n":2})"},
      {"append", SIGTERM, R"({"n":1})", R"({"n":2})"},
      {"import", SIGINT, R"({"data":{"n":1},"meta":{"tags":[]}})", R"({"data":{"n":2}})"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.sig));
    const std::string name = "p" + std::to_string(round++);
    Pool pool = client.create_pool(name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The child reads the pipe through /dev/fd: the read end must stay open across the spawn.
    const int child_end = dup(fds[0]);
    std::vector<std::string> args = {"--dir", dir.path(), c.command, name};
    if (std::string(c.command) == "append") args.push_back("-");
    Started s = start_cli(args, dir.path(), "/dev/fd/" + std::to_string(child_end));
    close(child_end);
    close(fds[0]);
    const std::string input = std::string(c.line1) + "\n" + c.line2 + "\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Both are stored when the second is readable; the input stays open, so the command waits.
    for (int i = 0; i < 100000 && pool.info().message_count < 2; ++i) usleep(100);
    ASSERT_EQ(pool.info().message_count, 2u);
    kill(s.pid, c.sig);
    Outcome r = finish(s, 30000);
    close(fds[1]);
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.err, "quorlane: " + std::string(c.command) + ": stored 2 messages (last seq 2)\n");
  }
}

TEST_F(BulkInputCliTest, IndentedJsonIsToldToBeCompact) {
  client.create_pool("p");
  Outcome r = run_cli({"--dir", dir.path(), "append", "p"}, "{\n  \"a\": 1\n}\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorlane: line 1: invalid json at byte 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the input is one JSON object per line: make it compact first (jq -c)"),
            std::string::npos)
      << r.err;
  // Plain garbage gets no such hint.
  Outcome garbage = run_cli({"--dir", dir.path(), "append", "p"}, "nope\n", dir.path());
  EXPECT_EQ(garbage.err.find("jq -c"), std::string::npos) << garbage.err;
}

TEST_F(BulkInputCliTest, ALargeInputFromAPipeShowsACountOnATerminal) {
  client.create_pool("p", 16u << 20);
  std::string input;
  for (int i = 0; i < 12000; ++i) input += "{\"i\":" + std::to_string(i) + "}\n";
  Outcome r =
      run_cli_on_terminal({"--dir", dir.path(), "append", "p", "-", "--quiet"}, true, input);
  EXPECT_EQ(r.status, 0);
  // Drawn from the 10,000th message on.
  EXPECT_NE(r.out.find("append: 1"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find(" messages stored"), std::string::npos) << r.out.substr(0, 200);
  // Off a terminal nothing of the kind.
  Outcome plain = run_cli({"--dir", dir.path(), "append", "p", "-", "--quiet"}, input, dir.path());
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace quorlane::cli_test
