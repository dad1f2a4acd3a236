// What waking followers costs an append, and how fast they are woken, in one run:
//   1. the appender's own call with no follower, and with 256 followers waiting on each append
//      (each append waits until all 256 have taken the last one and wait again, one of them
//      watching for the others), and after a quiet spell in which the watch ended;
//   2. delivery from the start of the append to each of the 256 followers (p50, p99);
//   3. a follower that may only read the pool (user nobody, a 0644 pool) beside the owner's
//      follower, and what waking unconditionally costs an append on such a pool (needs root).
//   4. how often the appender was preempted inside its call, and the floor under any wake-up:
//      one bare FUTEX_WAKE of a sleeping process on the appender's CPU and on another CPU.
// Figures are printed beside the goals.
#include <grp.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msg/stream.h"
#include "core/append_wake.h"
#include "core/pool.h"

namespace {

constexpr int kFollowers = 256;
constexpr int kMessages = 200;
constexpr int kAfterQuiet = 50;

// The appender's involuntary context switches so far: a woken follower that preempts it.
long preemptions() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_nivcsw;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double pct_us(std::vector<uint64_t> ns, int p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[std::min(ns.size() - 1, ns.size() * p / 100)] / 1000.0;
}

// Appends a payload carrying the time the append started; returns the call's duration.
uint64_t timed_append(qrl::Pool& pool) {
  const uint64_t t0 = now_ns();
  uint8_t payload[16];
  std::memcpy(payload, &t0, 8);
  if (!pool.append_with_options(payload, qrl::AppendOptions{t0, qrl::Durability::Fast}).ok()) std::exit(1);
  return now_ns() - t0;
}

// A follower process: delivers `count` messages from the newest on, writes each delivery
// latency (ns from the start of its append) to `out`, and exits.
// Writes one byte to `ready` once its stream is open: every append after that is delivered.
int g_ready = -1, g_ready_in = -1;
// Deliveries made so far by all followers (a shared anonymous page): the next append waits
// for every follower to have taken the last one, so that none is still on its way back.
uint64_t* g_delivered = nullptr;

pid_t start_follower(const std::string& path, int count, int out, bool as_nobody) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (as_nobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0)) {
    _exit(6);
  }
  auto pool = qrl::Pool::open(path);
  if (!pool.ok()) _exit(2);
  qrl::StreamOptions options;
  options.from_newest = true;
  options.timeout_ms = 120000;
  auto stream = qrl::Stream::open(*pool, options);
  if (!stream.ok()) _exit(3);
  if (write(g_ready, "r", 1) != 1) _exit(7);
  std::vector<uint64_t> latencies;
  for (int i = 0; i < count; ++i) {
    auto got = stream->next([](const qrl::FrameRef& f) {
      uint64_t t0 = 0;
      std::memcpy(&t0, f.payload.data(), 8);
      return qrl::Result<uint64_t>(now_ns() - t0);
    });
    if (!got.ok() || !got->has_value()) _exit(4);
    latencies.push_back(**got);
    __atomic_fetch_add(g_delivered, 1, __ATOMIC_SEQ_CST);
  }
  const size_t bytes = latencies.size() * sizeof(uint64_t);
  _exit(write(out, latencies.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 5);
}

std::vector<uint64_t> collect(int in, const std::vector<pid_t>& pids, int count) {
  std::vector<uint64_t> all(pids.size() * count);
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(all.data());
  while (got < all.size() * sizeof(uint64_t)) {
    const ssize_t n = read(in, bytes + got, all.size() * sizeof(uint64_t) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  all.resize(got / sizeof(uint64_t));
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a follower failed: status %d\n", status);
    }
  }
  return all;
}

void wait_ready(int n) {
  char c;
  for (int i = 0; i < n; ++i) {
    if (read(g_ready_in, &c, 1) != 1) std::exit(1);
  }
}

// Until `n` followers have taken `delivered` messages in all and wait again: asleep past
// their request, or watching for the others.
void wait_for_waiting(const qrl::Pool& pool, uint32_t n, uint64_t delivered) {
  while (__atomic_load_n(g_delivered, __ATOMIC_SEQ_CST) < delivered) sched_yield();
  while (qrl::load_wait_requests(pool.mapped_bytes()) + (qrl::watcher_holds(pool.mapped_bytes()) ? 1 : 0) < n) {
    sched_yield();
  }
}

// Whether the process is blocked in a futex call now (a follower's wait).
bool in_futex_wait(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
  if (f == nullptr) return false;
  long nr = -1;
  const bool read = std::fscanf(f, "%ld", &nr) == 1;
  std::fclose(f);
  return read && nr == SYS_futex;
}

// The floor under any wake-up here: one FUTEX_WAKE of a process asleep on a shared word,
// timed like an append's call, with the sleeper pinned to the waker's CPU or to another one.
// On a virtual machine the wake of a sleeper on another, idle CPU costs an interrupt into it.
std::vector<uint64_t> bare_wakes(bool same_cpu, int rounds) {
  auto* word = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (word == MAP_FAILED) std::exit(1);
  const int cpu = sched_getcpu();
  cpu_set_t mine, theirs;
  CPU_ZERO(&mine);
  CPU_ZERO(&theirs);
  CPU_SET(cpu, &mine);
  CPU_SET(same_cpu ? cpu : (cpu + 1) % static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), &theirs);
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  sched_setaffinity(0, sizeof mine, &mine);
  const pid_t child = fork();
  if (child == 0) {
    sched_setaffinity(0, sizeof theirs, &theirs);
    for (uint32_t seen = 0; static_cast<int>(seen) < rounds; ++seen) {
      while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == seen) {
        syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
      }
    }
    _exit(0);
  }
  std::vector<uint64_t> took;
  for (int i = 0; i < rounds; ++i) {
    while (!in_futex_wait(child)) sched_yield();
    const uint64_t t0 = now_ns();
    __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    took.push_back(now_ns() - t0);
  }
  waitpid(child, nullptr, 0);
  sched_setaffinity(0, sizeof saved, &saved);
  munmap(word, 4096);
  return took;
}

qrl::Pool make_pool(const std::string& path, mode_t mode) {
  auto created = qrl::Pool::create(path, qrl::PoolOptions{64 << 20, std::nullopt});
  if (!created.ok() || chmod(path.c_str(), mode) != 0) std::exit(1);
  auto opened = qrl::Pool::open(path);  // the mode as it is now
  if (!opened.ok()) std::exit(1);
  return std::move(opened).value();
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "qrln-wake-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  chmod(dir.c_str(), 0755);
  int ready[2];
  if (pipe(ready) != 0) return 1;
  g_ready_in = ready[0];
  g_ready = ready[1];
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  g_delivered = static_cast<uint64_t*>(page);

  // 1 and 2, on a pool nobody else may read.
  qrl::Pool pool = make_pool(dir + "/private.quorlane", 0600);
  std::vector<uint64_t> alone;
  const long pre_alone = preemptions();
  for (int i = 0; i < 2000; ++i) alone.push_back(timed_append(pool));
  const long alone_preempted = preemptions() - pre_alone;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // One follower: what a wake-up that finds a waiter costs, however many wait.
  std::vector<uint64_t> with_one;
  long one_preempted = 0;
  {
    const pid_t one = start_follower(pool.path(), kMessages, fds[1], false);
    wait_ready(1);
    for (int i = 0; i < kMessages; ++i) {
      wait_for_waiting(pool, 1, static_cast<uint64_t>(i));
      const long before = preemptions();
      with_one.push_back(timed_append(pool));
      one_preempted += preemptions() - before;
    }
    std::vector<uint64_t> unused(kMessages);
    if (read(fds[0], unused.data(), unused.size() * 8) < 0) return 1;
    waitpid(one, nullptr, 0);
  }
  std::vector<pid_t> pids;
  __atomic_store_n(g_delivered, 0, __ATOMIC_SEQ_CST);
  for (int i = 0; i < kFollowers; ++i) {
    pids.push_back(start_follower(pool.path(), kMessages + kAfterQuiet, fds[1], false));
  }
  wait_ready(kFollowers);
  std::vector<uint64_t> with_followers, after_quiet;
  long crowd_preempted = 0;
  for (int i = 0; i < kMessages; ++i) {
    wait_for_waiting(pool, kFollowers, static_cast<uint64_t>(i) * kFollowers);
    const long before = preemptions();
    with_followers.push_back(timed_append(pool));
    crowd_preempted += preemptions() - before;
  }
  // After a quiet spell longer than a watch, every follower sleeps and the append wakes.
  for (int i = kMessages; i < kMessages + kAfterQuiet; ++i) {
    wait_for_waiting(pool, kFollowers, static_cast<uint64_t>(i) * kFollowers);
    usleep(5000);
    wait_for_waiting(pool, kFollowers, static_cast<uint64_t>(i) * kFollowers);
    after_quiet.push_back(timed_append(pool));
  }
  close(fds[1]);
  const std::vector<uint64_t> delivery = collect(fds[0], pids, kMessages + kAfterQuiet);
  close(fds[0]);

  const double alone_p50 = pct_us(alone, 50), crowd_p50 = pct_us(with_followers, 50);
  std::printf("%-52s %10s %10s\n", "", "p50 us", "p99 us");
  std::printf("%-52s %10.2f %10.2f\n", "append, no follower (0600 pool)", alone_p50, pct_us(alone, 99));
  std::printf("%-52s %10.2f %10.2f\n", "append, 1 follower waiting", pct_us(with_one, 50),
              pct_us(with_one, 99));
  std::printf("%-52s %10.2f %10.2f\n", "append, 256 followers waiting", crowd_p50,
              pct_us(with_followers, 99));
  std::printf("%-52s %10.2f %10.2f\n", "append, 256 asleep after 5 ms of quiet (no watcher)",
              pct_us(after_quiet, 50), pct_us(after_quiet, 99));
  std::printf("%-52s %10.2f %10.2f   (%zu deliveries)\n", "delivery to each of 256 followers",
              pct_us(delivery, 50), pct_us(delivery, 99), delivery.size());
  std::printf("appender preempted inside its call: %ld of 2000 alone, %ld of %d with 1, %ld of %d with 256\n",
              alone_preempted, one_preempted, kMessages, crowd_preempted, kMessages);
  const std::vector<uint64_t> wake_here = bare_wakes(true, kMessages);
  const std::vector<uint64_t> wake_there = bare_wakes(false, kMessages);
  std::printf("%-52s %10.2f %10.2f\n", "bare FUTEX_WAKE of 1 sleeper on the same CPU", pct_us(wake_here, 50),
              pct_us(wake_here, 99));
  std::printf("%-52s %10.2f %10.2f\n", "bare FUTEX_WAKE of 1 sleeper on another CPU", pct_us(wake_there, 50),
              pct_us(wake_there, 99));
  std::printf("goal: append with 256 followers <= 3x without: %.2fx (%s); against 1 waiting: %.2fx\n",
              crowd_p50 / alone_p50, crowd_p50 <= 3 * alone_p50 ? "met" : "NOT met",
              crowd_p50 / pct_us(with_one, 50));
  std::printf("goal: delivery p99 to all 256 <= 5 ms: %.2f ms (%s)\n", pct_us(delivery, 99) / 1000,
              pct_us(delivery, 99) <= 5000 ? "met" : "NOT met");

  // 3, on a pool that others may read.
  if (geteuid() != 0) {
    std::printf("followers of other users: skipped (needs root, to follow as nobody)\n");
  } else {
    qrl::Pool shared = make_pool(dir + "/shared.quorlane", 0644);
    std::vector<uint64_t> open_alone;
    for (int i = 0; i < 2000; ++i) open_alone.push_back(timed_append(shared));
    int owner_fds[2], other_fds[2];
    if (pipe(owner_fds) != 0 || pipe(other_fds) != 0) return 1;
    const pid_t owner = start_follower(shared.path(), kMessages, owner_fds[1], false);
    const pid_t other = start_follower(shared.path(), kMessages, other_fds[1], true);
    wait_ready(2);
    // Both inside their first wait before the first append (the read-only one cannot say so
    // through the pool).
    while (!in_futex_wait(owner) || !in_futex_wait(other)) sched_yield();
    // One message a millisecond: the followers wait between them.
    for (int i = 0; i < kMessages; ++i) {
      const uint64_t due = now_ns() + 1000000;
      (void)timed_append(shared);
      while (now_ns() < due) sched_yield();
    }
    close(owner_fds[1]);
    close(other_fds[1]);
    const std::vector<uint64_t> owner_lat = collect(owner_fds[0], {owner}, kMessages);
    const std::vector<uint64_t> other_lat = collect(other_fds[0], {other}, kMessages);
    std::printf("%-52s %10.2f %10.2f\n", "append, no follower (0644 pool: always wakes)",
                pct_us(open_alone, 50), pct_us(open_alone, 99));
    std::printf("%-52s %10.2f %10.2f\n", "delivery to the owner's follower", pct_us(owner_lat, 50),
                pct_us(owner_lat, 99));
    std::printf("%-52s %10.2f %10.2f\n", "delivery to a follower that may only read",
                pct_us(other_lat, 50), pct_us(other_lat, 99));
    std::printf("goal: read-only follower p50 <= 1 ms: %.3f ms (%s)\n", pct_us(other_lat, 50) / 1000,
                pct_us(other_lat, 50) <= 1000 ? "met" : "NOT met");
    std::printf("cost of waking always, append p50: %.2f us against %.2f us\n", pct_us(open_alone, 50),
                alone_p50);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
