// What the command says to someone finding their way: a bare or unknown command, an unknown
// option, names it cannot take, texts that name the real cause; settings from the environment;
// colour only for people at a terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

// Sets an environment variable for one scope; the command inherits the test's environment.
class ScopedEnv {
 public:
  // A null value means the variable is unset for the scope. The old value is copied before setenv
  // or unsetenv runs, since either may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist before, so it is removed again instead of being
  // left set to an empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class UsageCliTest : public ::testing::Test {
 protected:
  // Puts --dir first, ahead of the command word, so the command works on the same directory as
  // client.
  Outcome q(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, "", dir.path());
  }
  // Must stay declared before client, whose initializer reads dir.path(); destruction then also
  // runs client first.
  TempDir dir;
  Client client{dir.path()};
};

TEST_F(UsageCliTest, CommandLineMistakesSayWhatIsWrong) {
  Outcome bare = run_cli({});
  EXPECT_EQ(bare.status, 2);
  // The usage text goes to the error stream, so a pipe reading the output gets nothing.
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: quorlane"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("follow"), std::string::npos) << bare.err;

  struct Case {
    std::vector<std::string> args;
    const char* err;
    // Cases that leave this out expect 2; the name with invalid UTF-8 expects 1.
    int status = 2;
  } cases[] = {
      {{"frobnicate"}, "quorlane: unknown command frobnicate; quorlane --help lists the commands (kind Usage)\n"},
      {{"folow", "p"}, "quorlane: unknown command folow; did you mean follow? (kind Usage)\n"},
      {{"--dir", "/tmp", "exprot"}, "quorlane: unknown command exprot; did you mean export? (kind Usage)\n"},
      {{"create", "-x"}, "quorlane: unknown option -x for create; quorlane create --help lists its options (kind Usage)\n"},
      {{"get", "e", "--last", "2", "--tag", "a"}, "quorlane: unknown option --tag for get; quorlane get --help lists its options (kind Usage)\n"},
      {{"create", "a\nb"}, "quorlane: invalid pool name: it holds a control character (newline, 0x0a); use letters, digits, '-', '_' and '.' (kind Usage)\n"},
      {{"create", "a\tb"}, "quorlane: invalid pool name: it holds a control character (tab, 0x09); use letters, digits, '-', '_' and '.' (kind Usage)\n"},
      {{"info", "a\xff"}, "quorlane: the pool name is not valid UTF-8 (kind Usage)\n", 1},
  };
  for (const Case& c : cases) {
    Outcome r = run_cli(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // A value that looks like an option is still a value.
  client.create_pool("p").append_json("{}");
  EXPECT_EQ(q({"export", "p", "--since-time", "-10m"}).status, 0);
}

TEST_F(UsageCliTest, TextsNameTheRealCause) {
  // /proc takes no new files even from root, so this fails whoever runs the test. The directory
  // exists, so a hint to run mkdir would mislead.
  Outcome proc = run_cli({"create", "/proc/quorlane-test-pool"});
  EXPECT_EQ(proc.status, 1);
  EXPECT_EQ(proc.err.find("mkdir"), std::string::npos) << proc.err;
  EXPECT_NE(proc.err.find("/proc exists, but its file system takes no new files"),
            std::string::npos)
      << proc.err;
  // Here the parent really is missing, and the suggested mkdir names that parent, without the
  // final p.
  Outcome missing_dir = run_cli({"create", dir / "no/such/dir/p"});
  EXPECT_NE(missing_dir.err.find("mkdir -p " + (dir / "no/such/dir")), std::string::npos)
      << missing_dir.err;
}

TEST_F(UsageCliTest, QuorlaneDirAndNatsUrlAreTheDefaults) {
  {
    // The inner braces end this setting before the relay check. Within them, commands run without
    // --dir find the pools only through the variable.
    ScopedEnv pools("QUORLANE_DIR", dir.path().c_str());
    Outcome created = run_cli({"create", "from-env"});
    EXPECT_EQ(created.status, 0) << created.err;
    // --dir still wins.
    TempDir other;
    EXPECT_EQ(run_cli({"--dir", other.path(), "create", "from-flag"}).status, 0);
    EXPECT_NE(run_cli({"list"}).out.find("from-env"), std::string::npos);
  }
  EXPECT_NO_THROW(client.open_pool("from-env"));
  // from-flag was created in the other directory, so its absence here shows that --dir beat
  // QUORLANE_DIR.
  EXPECT_THROW(client.open_pool("from-flag"), Error);

  // Clears any NATS_URL inherited from the environment of whoever runs the tests, which would
  // otherwise supply the missing URL.
  ScopedEnv no_url("NATS_URL", nullptr);
  // --to is followed directly by another option, so it carries no URL.
  Outcome r = q({"relay", "from-env", "--to", "--stream", "S", "--once"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quorlane: no NATS server: give --to or --from a URL, or set NATS_URL (kind Usage)\n");
}

TEST_F(UsageCliTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
  client.create_pool("p").append_json(R"({"s":"x","n":1,"b":true})");
  // The same arguments are run on a terminal and off it, so a difference in colour comes from the
  // terminal alone.
  const std::vector<std::string> pretty = {"--dir", dir.path(), "get", "p", "1", "--pretty", "--data"};
  // Fixed for the whole test, so the result does not depend on the TERM the test was started with.
  ScopedEnv term("TERM", "xterm");
  {
    ScopedEnv colour("NO_COLOR", nullptr);
    Outcome on = run_cli_on_terminal(pretty);
    // The key is bold blue (1;34) and the string green (32), each closed by a reset (0) so that
    // the colon between them stays plain.
    EXPECT_NE(on.out.find("\x1b[1;34m\"s\"\x1b[0m: \x1b[32m\"x\"\x1b[0m"), std::string::npos) << on.out;
    EXPECT_NE(on.out.find("\x1b[36m1\x1b[0m"), std::string::npos) << on.out;
    EXPECT_EQ(run_cli(pretty).out.find('\x1b'), std::string::npos);
    // The pool holds one message, so asking for 9 fails. With true as the last argument, the error
    // text is what arrives in out.
    Outcome err = run_cli_on_terminal({"--dir", dir.path(), "get", "p", "9"}, true);
    EXPECT_NE(err.out.find("\x1b[1;31mquorlane: message 9 not found"), std::string::npos) << err.out;
  }
  // The inner scope has already restored NO_COLOR; setting it now must silence colour in both the
  // data and the error text, even on a terminal.
  ScopedEnv no_colour("NO_COLOR", "1");
  EXPECT_EQ(run_cli_on_terminal(pretty).out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run_cli_on_terminal({"--dir", dir.path(), "get", "p", "9"}, true).out.find('\x1b'),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::cli_test
