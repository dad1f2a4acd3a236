// Pools as other local users meet them: run as root, the tests act as `nobody` through setpriv
// (and are skipped otherwise). Every program runs under `timeout`, so a lock that is never
// released fails the test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};
// `users` (gid 100) is a system group that nobody is not a member of.
const std::vector<std::string> kAsUsersMember = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                                 "--groups=users"};

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user through setpriv"

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A program started with its standard output and error on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
  int in = -1;   // standard input, kept open until closed here
};

Child spawn(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"timeout", "-s", "KILL", "20"});
  int out[2], err[2], in[2];
  // Close-on-exec, so that no other child keeps these pipes open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  c.out = out[0];
  c.err = err[0];
  c.in = in[1];
  return c;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// One line from fd (without its newline); "" at the end of input.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Outcome wait_for(Child& c) {
  if (c.in >= 0) close(c.in);
  Outcome o;
  o.out = read_all(c.out);
  o.err = read_all(c.err);
  int status = 0;
  waitpid(c.pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

Outcome run(const std::vector<std::string>& argv) {
  Child c = spawn(argv);
  return wait_for(c);
}

std::vector<std::string> cli(const std::string& home, const std::vector<std::string>& args) {
  return std::vector<std::string>{"env", "HOME=" + home, QUORLANE_CLI} + args;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A scratch directory that other users may pass through, as /home or /srv would be.
struct SharedScratch {
  TempDir dir;
  SharedScratch() { ::chmod(dir.path().c_str(), 0755); }
  std::string home() const { return dir / "home"; }
};

TEST(PoolAccess, DefaultDirectoryKeepsPoolsFromOtherUsers) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  ASSERT_EQ(::mkdir(s.home().c_str(), 0755), 0);
  ASSERT_EQ(run(cli(s.home(), {"create", "p"})).status, 0);
  ASSERT_EQ(run(cli(s.home(), {"append", "p", R"({"secret":"s3cr3t"})"})).status, 0);
  const std::string pools = s.home() + "/.quorlane/pools";
  EXPECT_EQ(mode_of(s.home() + "/.quorlane"), 0700u);
  EXPECT_EQ(mode_of(pools), 0700u);

  const std::string file = pools + "/p.quorlane";
  const Outcome get = run(kAsNobody + cli(s.home(), {"get", file, "1"}));
  EXPECT_NE(get.status, 0);
  EXPECT_NE(get.err.find("kind Permission"), std::string::npos) << get.err;
  EXPECT_NE(run(kAsNobody + std::vector<std::string>{"cat", file}).status, 0);
  EXPECT_NE(run(kAsNobody + cli(s.home(), {"append", file, "{}"})).status, 0);

  // A directory the user named is theirs to arrange: made as mkdir makes it.
  const std::string chosen = s.dir / "chosen";
  ::umask(0022);
  ASSERT_EQ(run(std::vector<std::string>{"env", "QUORLANE_DIR=" + chosen} + cli(s.home(), {"create", "q"}))
                .status,
            0);
  EXPECT_EQ(mode_of(chosen), 0755u);

  // Opened up by hand, the pool is reported for what it lets others do.
  ::chmod((s.home() + "/.quorlane").c_str(), 0755);
  ::chmod(pools.c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  const Outcome info = run(cli(s.home(), {"info", "p"}));
  EXPECT_NE(info.out.find("mode       0644\nowner      root\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("warning    other users can read the pool in the default directory"),
            std::string::npos)
      << info.out;
}

TEST(PoolAccess, GroupModeLetsMembersReadAndNobodyElse) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  const std::string file = s.dir / "shared.quorlane";
  ::umask(0077);  // the mode asked for is set as given, whatever the umask
  const Outcome created = run(cli(s.home(), {"create", file, "--mode", "0640", "--group", "users"}));
  ::umask(0022);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_NE(created.out.find("mode       0640\nowner      root\ngroup      users\n"),
            std::string::npos)
      << created.out;
  ASSERT_EQ(run(cli(s.home(), {"append", file, R"({"n":1})"})).status, 0);

  const Outcome member = run(kAsUsersMember + cli(s.home(), {"get", file, "1", "--data"}));
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_EQ(member.out, "{\"n\":1}\n");
  const Outcome member_append = run(kAsUsersMember + cli(s.home(), {"append", file, "{}"}));
  EXPECT_NE(member_append.err.find("pool opened read-only"), std::string::npos) << member_append.err;
  const Outcome other = run(kAsNobody + cli(s.home(), {"get", file, "1"}));
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("kind Permission"), std::string::npos) << other.err;

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--mode", "0999"}, {"--mode", "4755"}, {"--group", "no-such-group-x"}}) {
    const Outcome refused = run(cli(s.home(), std::vector<std::string>{"create", s.dir / "x.quorlane"} + bad));
    EXPECT_EQ(refused.status, 2) << bad[1];
    EXPECT_EQ(::access((s.dir / "x.quorlane").c_str(), F_OK), -1) << bad[1];
  }
}

TEST(PoolAccess, DoctorWarnsOfWritersAndReadsWithoutTheLockWhenItCannotWrite) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  const std::string file = s.dir / "open.quorlane";
  ASSERT_EQ(run(cli(s.home(), {"create", file, "--mode", "0666"})).status, 0);
  ASSERT_EQ(run(cli(s.home(), {"append", file, "{}"})).status, 0);
  const Outcome doctor = run(cli(s.home(), {"doctor", file}));
  EXPECT_EQ(doctor.status, 0) << doctor.out;  // a warning is not a problem
  EXPECT_NE(doctor.out.find("warning   access: other users can write the pool file (mode 0666)"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("lock      "), std::string::npos) << doctor.out;

  // While another user holds the append lock, a doctor that cannot write the pool does not
  // wait for it; one that can write waits a little, then reads without it and names the holder.
  ::chmod(file.c_str(), 0644);
  Child holder = spawn(kAsNobody + std::vector<std::string>{"flock", "-x", file, "sh", "-c",
                                                            "echo held $PPID; read x || true"});
  // The lock is flock's, the parent of the shell.
  const std::string held = read_line(holder.out);
  ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
  const std::string holder_pid = held.substr(5);
  const Outcome reader = run(kAsNobody + cli(s.home(), {"doctor", file}));
  EXPECT_EQ(reader.status, 0) << reader.out;
  EXPECT_NE(reader.out.find("lock      read without the append lock, since this user cannot "
                            "write the pool"),
            std::string::npos)
      << reader.out;
  const Outcome writer = run(cli(s.home(), {"doctor", file}));
  EXPECT_EQ(writer.status, 0) << writer.out;
  EXPECT_NE(writer.out.find("lock      read without the append lock, which process " +
                            holder_pid),
            std::string::npos)
      << writer.out;
  EXPECT_EQ(wait_for(holder).status, 0);
}

// A doctor without the lock walks a pool while appends go on: it reports only walks that no
// eviction overtook, so a sound pool never shows a problem, and it says when it found none.
TEST(PoolAccess, DoctorWithoutTheLockReportsNoDamageWhileAppendsGoOn) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  struct Case {
    const char* size;
    int max_lines;  // appended at most, while the doctors run
    bool evicting;
  };
  // The 16M ring holds 19,000 such messages (792-byte frames); the 64K one evicts at every
  // append once full.
  for (const Case c : {Case{"16M", 15000, false}, Case{"64K", 1000000, true}}) {
    SCOPED_TRACE(c.size);
    const std::string file = s.dir / (std::string("busy-") + c.size + ".quorlane");
    ASSERT_EQ(run(cli(s.home(), {"create", file, "--size", c.size, "--mode", "0644"})).status, 0);
    Child appender = spawn(cli(s.home(), {"append", file, "--quiet"}));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      const std::string line = "{\"pad\":\"" + std::string(300, 'x') + "\"}\n";
      for (int i = 0; i < c.max_lines && !stop; ++i) {
        if (write(appender.in, line.data(), line.size()) <= 0) break;
      }
      close(appender.in);
    });
    // Appends have begun before the first check.
    while (read_u64(file, 96) == 0) std::this_thread::yield();
    int overlapped = 0, settled = 0, unsettled = 0;
    for (int i = 0; i < 10; ++i) {
      const uint64_t before = read_u64(file, 96);
      const Outcome d = run(kAsNobody + cli(s.home(), {"doctor", file}));
      overlapped += read_u64(file, 96) != before;
      if (d.out.find("kept evicting") != std::string::npos) {
        ++unsettled;
        continue;
      }
      ++settled;
      EXPECT_EQ(d.status, 0) << d.out;
      EXPECT_EQ(d.out.find("problem"), std::string::npos) << d.out;
    }
    stop = true;
    feeder.join();
    appender.in = -1;
    EXPECT_EQ(wait_for(appender).status, 0);
    EXPECT_GT(overlapped, 0);  // the appends ran during the checks
    if (!c.evicting) {
      EXPECT_EQ(unsettled, 0);
    }
  }
}

TEST(PoolAccess, AppendWaitingForAReadersLockSaysWhoHoldsIt) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  const std::string file = s.dir / "v.quorlane";
  ASSERT_EQ(run(cli(s.home(), {"create", file, "--mode", "0644"})).status, 0);
  // flock runs as nobody with a read-only descriptor, which is enough for the lock.
  Child holder = spawn(kAsNobody + std::vector<std::string>{"flock", "-x", file, "sh", "-c",
                                                            "echo held $PPID; read x || true"});
  // The lock is flock's, the parent of the shell.
  const std::string held = read_line(holder.out);
  ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
  const std::string holder_pid = held.substr(5);
  Child append = spawn(cli(s.home(), {"append", file, R"({"a":1})"}));
  EXPECT_EQ(read_line(append.err), "quorlane: waiting for the append lock held by process " +
                                       holder_pid + " (user nobody)");
  EXPECT_EQ(wait_for(holder).status, 0);  // lets go
  const Outcome appended = wait_for(append);
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_NE(appended.out.find("\"seq\":1"), std::string::npos) << appended.out;
}

TEST(PoolAccess, OpenOrCreateRefusesAPoolPlantedByAnotherUser) {
  SKIP_UNLESS_ROOT();
  SharedScratch s;
  const std::string sticky = s.dir / "shared";
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ::chmod(sticky.c_str(), 01777);
  const std::string planted = sticky + "/squat.quorlane";
  ASSERT_EQ(run(kAsNobody + cli(s.home(), {"create", planted, "--mode", "0666"})).status, 0);

  Client client(sticky);
  try {
    client.open_or_create("squat");
    ADD_FAILURE() << "the planted pool was opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Permission);
    EXPECT_EQ(e.message(), "pool file belongs to another user");
    EXPECT_EQ(e.path(), planted);
  }
  // Opening it on purpose stays possible, and a pool of one's own opens or is made as before.
  EXPECT_NO_THROW(client.open_pool("squat"));
  EXPECT_NO_THROW(client.open_or_create("mine"));
  EXPECT_NO_THROW(client.open_or_create("mine"));
}

}  // namespace
}  // namespace quorlane::cli_test
