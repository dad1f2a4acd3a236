/*
 * Runs the command line program as a child process, collects its exit status and output, and reads
 * or patches bytes of files at given offsets. A run goes through spawn, which wires descriptors 0
 * to 2, then a wait, then slurp on the files the child wrote; the terminal variant reads a
 * pseudo-terminal instead. start_cli leaves the child running, wait_for_lines and running only
 * observe it, and finish reaps it. Its output files have fixed names, so programs started with the
 * same scratch directory share them.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


extern char** environ;

namespace quorlane::cli_test {
namespace {

// A file that cannot be opened reads as empty text, not as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointers borrow from `args`, which must outlive the returned vector's use.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QUORLANE_CLI));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The test's environment with HOME replaced (removed when `home` is empty).
std::vector<std::string> env_with_home(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The comparison includes the equals sign, so a variable such as HOMEPAGE is kept.
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  if (!home.empty()) env.push_back("HOME=" + home);
  return env;
}

// A descriptor of 0 or more takes the place of the matching path, which may then be empty.
pid_t spawn(const std::vector<std::string>& args, const std::string& in_path,
            const std::string& out_path, const std::string& err_path, const std::string& home,
            int out_fd = -1, int err_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // `envp` points into these strings, so they have to stay alive and unmoved until posix_spawn
  // returns.
  std::vector<std::string> env = env_with_home(home);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = argv_of(args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, QUORLANE_CLI, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " QUORLANE_CLI);
  return pid;
}

// A program ended by a signal gives -1, which includes one that wait_bounded killed.
int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

// The program's wait status, once it has ended or been killed at the deadline (`killed`).
int wait_bounded(pid_t pid, int timeout_ms, bool& killed) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int wstatus = 0;
  killed = false;
  for (;;) {
    // WNOHANG makes this return 0 while the child runs. Polling comes before the deadline check,
    // so even a timeout of 0 notices a child that has already ended.
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) return wstatus;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be ignored, and it reaps the child so that no
      // zombie stays behind.
      waitpid(pid, &wstatus, 0);
      killed = true;
      return wstatus;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A run that hangs fails its test with what the program had written, well before the test's
// own time limit ends it without a word.
constexpr int kRunLimitMs = 150000;

}  // namespace

Outcome run_cli(const std::vector<std::string>& args, const std::string& input,
                const std::string& home) {
  TempDir io;
  // The temporary stream is destroyed at the end of this statement, so the input is flushed and
  // closed before the child opens it.
  std::ofstream(io / "in", std::ios::binary) << input;
  pid_t pid = spawn(args, io / "in", io / "out", io / "err", home);
  bool killed = false;
  const int wstatus = wait_bounded(pid, kRunLimitMs, killed);
  std::string err = slurp(io / "err");
  if (killed) err += "(still running after " + std::to_string(kRunLimitMs / 1000) + " s: killed)\n";
  return Outcome{exit_status(wstatus), slurp(io / "out"), err};
}

Started start_cli(const std::vector<std::string>& args, const std::string& scratch_dir) {
  return start_cli(args, scratch_dir, "/dev/null");
}

Started start_cli(const std::vector<std::string>& args, const std::string& scratch_dir,
                  const std::string& in_path) {
  Started s;
  s.out_path = scratch_dir + "/started.out";
  s.err_path = scratch_dir + "/started.err";
  s.pid = spawn(args, in_path, s.out_path, s.err_path, "/nonexistent");
  return s;
}

Outcome finish(const Started& started, int timeout_ms) {
  bool killed = false;
  const int wstatus = wait_bounded(started.pid, timeout_ms, killed);
  return Outcome{exit_status(wstatus), slurp(started.out_path), slurp(started.err_path)};
}

std::vector<std::string> wait_for_lines(const Started& started, size_t count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string out = slurp(started.out_path);
    // Only lines that end in a newline are whole; the last one may still be being written.
    out.erase(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
    // With "a\nb" in the file the cut falls at index 2 and leaves one line, "a"; with no newline
    // yet it falls at 0 and leaves none.
    std::vector<std::string> got = lines(out);
    if (got.size() >= count || !running(started) || std::chrono::steady_clock::now() >= deadline) {
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// waitid succeeds and leaves si_pid at 0 while the child has not ended. Once finish has reaped the
// child the call fails, which counts as not running.
bool running(const Started& started) {
  // WNOWAIT leaves the exit status for finish() to collect.
  siginfo_t info{};
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

Outcome run_cli_on_terminal(const std::vector<std::string>& args, bool err_too,
                            const std::string& input) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  TempDir io;
  // The input comes through a pipe, as from another program.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const int child_end = dup(fds[0]);
  pid_t pid = spawn(args, "/dev/fd/" + std::to_string(child_end), "", io / "err", "/nonexistent",
                    slave, err_too ? slave : -1);
  close(child_end);
  close(fds[0]);
  // Once this copy is closed only the child holds the terminal side, so its exit ends the read
  // loop below.
  close(slave);
  // Writing needs its own thread: the child can block on a full terminal while the pipe is full
  // too, and then neither side would move on. Closing the descriptor afterwards gives the child
  // its end of input.
  std::thread writer([fd = fds[1], &input] {
    for (size_t at = 0; at < input.size();) {
      const ssize_t n = write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  // Read while it runs: a terminal holds only so much before the writer blocks.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  writer.join();
  close(master);
  // With `err_too` the error file is never created, so `err` is empty and `out` holds both
  // streams.
  return Outcome{exit_status(wstatus), out, slurp(io / "err")};
}

// A last line without a newline still counts; empty text gives no lines, and "\n" gives one empty
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

namespace {
// A failed open leaves `got` at -1, so it throws just as a short read at the end of the file does.
void pread_all(const std::string& path, uint64_t offset, void* out, size_t n) {
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, out, n, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(n)) throw std::runtime_error("cannot read " + path);
}
// Opened without O_CREAT or O_TRUNC: the file must exist, and bytes outside the written range keep
// their values.
void pwrite_all(const std::string& path, uint64_t offset, const void* in, size_t n) {
  int fd = open(path.c_str(), O_WRONLY);
  ssize_t put = fd < 0 ? -1 : pwrite(fd, in, n, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  if (put != static_cast<ssize_t>(n)) throw std::runtime_error("cannot write " + path);
}
}  // namespace

uint64_t read_u64(const std::string& path, uint64_t offset) {
  uint8_t b[8];
  pread_all(path, offset, b, 8);
  uint64_t v = 0;
  // Starts from the most significant byte, the last one: 01 02 followed by six zeros ends as (0x02
  // << 8) | 0x01, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Keeps the low half of an eight-byte read, so the file must hold eight bytes from `offset` on.
uint32_t read_u32(const std::string& path, uint64_t offset) {
  return static_cast<uint32_t>(read_u64(path, offset) & 0xFFFFFFFFu);
}

void write_u64(const std::string& path, uint64_t offset, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  pwrite_all(path, offset, b, 8);
}

// Writes exactly four bytes, leaving the field after it alone; 513 is stored as 01 02 00 00.
void write_u32(const std::string& path, uint64_t offset, uint32_t value) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  pwrite_all(path, offset, b, 4);
}

void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  pwrite_all(path, offset, bytes.data(), bytes.size());
}

uint8_t read_byte(const std::string& path, uint64_t offset) {
  uint8_t b = 0;
  pread_all(path, offset, &b, 1);
  return b;
}

}  // namespace quorlane::cli_test
