// Followers in other processes: woken by appends (or, for appenders that never wake anyone,
// by the poll), told exactly what they lost, and carried past damage to later appends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <linux/futex.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "msg/message_decode.h"
#include "msg/stream.h"
#include "core/append_wake.h"
#include "core/frame_header.h"
#include "core/plan.h"
#include "core/pool.h"
#include "core/pool_format.h"
#include "core/shared_bytes.h"
#include "quorlane.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qrln_client_new(dir_.path().c_str(), &client_, nullptr), 0); }
  void TearDown() override { qrln_client_free(client_); }

  qrln_pool* create(const char* name, uint64_t size = 1 << 20) {
    qrln_pool* pool = nullptr;
    EXPECT_EQ(qrln_pool_create(client_, name, size, &pool, nullptr), 0);
    return pool;
  }
  std::string path_of(const char* name) { return dir_.file(std::string(name) + ".quorlane"); }

  qrl::test_support::TempDir dir_;
  qrln_client* client_ = nullptr;
};

uint64_t append(qrln_pool* pool, uint64_t n) {
  const std::string json = "{\"n\":" + std::to_string(n) + "}";
  uint64_t seq = 0;
  qrln_buf out{};
  if (qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                            nullptr, 0, 0, &out, nullptr) == 0) {
    const std::string text(reinterpret_cast<char*>(out.data), out.len);
    seq = std::strtoull(text.c_str() + text.find("\"seq\":") + 6, nullptr, 10);
    qrln_buf_free(&out);
  }
  return seq;
}

uint64_t seq_of(const qrln_buf& buf) {
  const std::string text(reinterpret_cast<char*>(buf.data), buf.len);
  return std::strtoull(text.c_str() + text.find("\"seq\":") + 6, nullptr, 10);
}

// Until `n` waits were asked for since the last wake-up: those followers are inside their
// wait, past every look at the ring.
void wait_for_waiters(const qrl::Pool& pool, uint32_t n) {
  while (qrl::load_wait_requests(pool.mapped_bytes()) < n) sched_yield();
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint8_t* header_word(qrl::Pool& pool, size_t off) {
  return const_cast<uint8_t*>(pool.mapped_bytes().data()) + off;
}

// As if the last wake-up had found a crowd asleep: followers then watch for the others.
void seen_a_crowd(qrl::Pool& pool) {
  qrl::shared::store_release_u32(header_word(pool, qrl::header_off::kCrowd), 16);
}

// An append as a build without the wake word makes it: frame, index slot and the header
// fields it knows, nothing from byte 104 on. Only for a ring with room (no eviction).
void append_like_older_build(qrl::Pool& pool, std::span<const uint8_t> payload) {
  using namespace qrl;
  uint8_t* map = const_cast<uint8_t*>(pool.mapped_bytes().data());
  const PoolHeader h = *PoolHeader::decode(pool.mapped_bytes());
  const AppendPlan plan = *plan_append(h, pool.mapped_bytes(), payload.size());
  ASSERT_FALSE(plan.evicts);
  uint8_t* frame = map + h.ring_offset + plan.frame_off;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  FrameHeader::for_payload(plan.seq, 1, n, FrameState::Writing).store(frame);
  std::memcpy(frame + kFrameHeaderSize, payload.data(), n);
  std::memcpy(frame + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize);
  FrameHeader::for_payload(plan.seq, 1, n, FrameState::Committed).store(frame);
  const uint64_t slot = h.index_offset + (plan.seq % h.index_capacity) * kIndexEntrySize;
  shared::store_release_u64(map + slot, plan.seq);
  shared::store_release_u64(map + slot + 8, plan.frame_off);
  plan.header.store(map);
}

// A follower in a child process: one next() on a stream whose poll interval is `poll`
// (and whose life is `life`), reporting the sequence number delivered (0: none) on `report`.
pid_t start_follower(const std::string& path, std::chrono::nanoseconds poll,
                     std::chrono::milliseconds life, int report) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  auto pool = qrl::Pool::open(path);
  if (!pool.ok()) _exit(3);
  qrl::StreamOptions options;
  options.from_newest = true;
  options.poll_interval = poll;
  options.timeout_ms = static_cast<uint64_t>(life.count());
  auto stream = qrl::Stream::open(*pool, options);
  if (!stream.ok()) _exit(4);
  auto got = stream->next([](const qrl::FrameRef& f) { return qrl::Result<uint64_t>(f.seq); });
  const uint64_t seq = got.ok() && got->has_value() ? **got : 0;
  _exit(write(report, &seq, sizeof seq) == sizeof seq ? 0 : 5);
}

uint64_t read_report(int fd) {
  uint64_t seq = UINT64_MAX;
  if (read(fd, &seq, sizeof seq) != sizeof seq) return UINT64_MAX;
  return seq;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With a poll interval of an hour, only the wake-up can deliver within the stream's life:
// a missed wake-up ends the stream empty.
TEST_F(FollowTest, AnAppendInAnotherProcessWakesTheFollower) {
  qrln_pool* pool = create("p");
  ASSERT_EQ(append(pool, 1), 1u);
  auto watch = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(watch.ok());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t follower = start_follower(path_of("p"), 1h, 30s, report[1]);
  wait_for_waiters(*watch, 1);
  const uint32_t word = watch->wake_word();
  const pid_t appender = fork();
  if (appender == 0) {
    qrln_pool* p = nullptr;
    qrln_client* c = nullptr;
    if (qrln_client_new(dir_.path().c_str(), &c, nullptr) != 0 ||
        qrln_pool_open(c, "p", &p, nullptr) != 0) {
      _exit(3);
    }
    _exit(append(p, 2) == 2 ? 0 : 4);
  }
  EXPECT_EQ(exit_status(appender), 0);
  EXPECT_EQ(read_report(report[0]), 2u);
  EXPECT_EQ(exit_status(follower), 0);
  EXPECT_EQ(watch->wake_word(), word + 1);  // one advance per append
  EXPECT_EQ(qrl::load_wait_requests(watch->mapped_bytes()), 0u);
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// An appender that knows nothing of the wake word is still seen, at the poll interval.
TEST_F(FollowTest, AnAppenderThatNeverWakesIsSeenByThePoll) {
  qrln_pool* pool = create("p");
  ASSERT_EQ(append(pool, 1), 1u);
  auto old_build = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(old_build.ok());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t follower = start_follower(path_of("p"), 50ms, 30s, report[1]);
  wait_for_waiters(*old_build, 1);
  const uint32_t word = old_build->wake_word();
  const std::vector<uint8_t> payload = {1, 2, 3};
  append_like_older_build(*old_build, payload);
  EXPECT_EQ(read_report(report[0]), 2u);
  EXPECT_EQ(exit_status(follower), 0);
  EXPECT_EQ(old_build->wake_word(), word);  // nobody woke it
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// A follower killed inside its wait leaves its request: the next append makes one needless
// wake-up and clears it, and a live follower is still woken. Nothing stays raised.
TEST_F(FollowTest, AFollowerThatDiesWaitingCostsOneWakeUpAtMost) {
  qrln_pool* pool = create("p");
  auto watch = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(watch.ok());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t doomed = start_follower(path_of("p"), 1h, 30s, report[1]);
  wait_for_waiters(*watch, 1);
  ASSERT_EQ(kill(doomed, SIGKILL), 0);
  EXPECT_EQ(exit_status(doomed), 128 + SIGKILL);
  EXPECT_EQ(qrl::load_wait_requests(watch->mapped_bytes()), 1u);
  EXPECT_EQ(append(pool, 1), 1u);
  EXPECT_EQ(qrl::load_wait_requests(watch->mapped_bytes()), 0u);  // healed

  const pid_t follower = start_follower(path_of("p"), 1h, 30s, report[1]);
  wait_for_waiters(*watch, 1);
  EXPECT_EQ(append(pool, 2), 2u);
  EXPECT_EQ(read_report(report[0]), 2u);
  EXPECT_EQ(exit_status(follower), 0);
  EXPECT_EQ(qrl::load_wait_requests(watch->mapped_bytes()), 0u);
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// The appender wakes one follower and the woken pass it on: every follower is woken, however
// many wait; and so does a watcher in the appender's place, when one watches beside them.
TEST_F(FollowTest, OneAppendWakesEveryWaitingFollower) {
  for (const bool watcher : {false, true}) {
    SCOPED_TRACE(watcher ? "a watcher wakes them" : "the appender wakes them");
    qrln_pool* pool = create("p");
    auto watch = qrl::Pool::open(path_of("p"));
    ASSERT_TRUE(watch.ok());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    constexpr int kFollowers = 24;
    std::vector<pid_t> followers;
    for (int i = 0; i < kFollowers; ++i) followers.push_back(start_follower(path_of("p"), 1h, 30s, report[1]));
    wait_for_waiters(*watch, kFollowers);
    if (watcher) {
      seen_a_crowd(*watch);
      followers.push_back(start_follower(path_of("p"), 1h, 30s, report[1]));
      // Watching, or (on a machine too slow to catch its short watch) asleep like the rest.
      while (!qrl::watcher_holds(watch->mapped_bytes()) &&
             qrl::load_wait_requests(watch->mapped_bytes()) < kFollowers + 1) {
        sched_yield();
      }
    }
    EXPECT_EQ(append(pool, 1), 1u);
    for (size_t i = 0; i < followers.size(); ++i) EXPECT_EQ(read_report(report[0]), 1u);
    for (pid_t pid : followers) EXPECT_EQ(exit_status(pid), 0);
    close(report[0]);
    close(report[1]);
    qrln_pool_free(pool);
    std::filesystem::remove(path_of("p"));
  }
}

// Followers of older builds count themselves in and out at byte 108 and never pass a wake-up
// on: an append wakes every one of them, and a count left by a dead one is cleared.
TEST_F(FollowTest, FollowersOfOlderBuildsAreAllWoken) {
  qrln_pool* pool = create("p");
  auto watch = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(watch.ok());
  uint8_t* map = const_cast<uint8_t*>(watch->mapped_bytes().data());
  uint8_t* count = map + qrl::header_off::kWaiters;
  constexpr int kOld = 3;
  pid_t pids[kOld];
  const uint32_t seen = watch->wake_word();
  for (pid_t& pid : pids) {
    pid = fork();
    if (pid == 0) {
      // As they wait: count in, FUTEX_WAIT on the word with no timeout, count out.
      (void)qrl::shared::fetch_add_u32(count, 1);
      while (qrl::load_wake_word(watch->mapped_bytes()) == seen) {
        syscall(SYS_futex, map + qrl::header_off::kWakeWord, FUTEX_WAIT, seen, nullptr, nullptr, 0);
      }
      _exit(0);
    }
  }
  while (qrl::shared::load_acquire_u32(count) < kOld) sched_yield();
  EXPECT_EQ(append(pool, 1), 1u);
  for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);  // a lost wake-up hangs here
  EXPECT_EQ(qrl::shared::load_acquire_u32(count), 0u);
  qrln_pool_free(pool);
}

// Whether the process is blocked in a futex call now (what a follower's wait is).
bool in_futex_wait(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return in >> nr && nr == SYS_futex;
}

// A follower that may only read the pool cannot ask to be woken; appends to a pool whose mode
// lets such users read it wake it all the same. Its poll interval of an hour leaves the
// wake-up as the only way to deliver within the stream's life.
TEST_F(FollowTest, AFollowerThatMayOnlyReadIsWoken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to follow as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  qrln_pool* pool = create("p");
  ASSERT_EQ(chmod(path_of("p").c_str(), 0644), 0);
  qrln_pool_free(pool);
  pool = nullptr;
  ASSERT_EQ(qrln_pool_open(client_, "p", &pool, nullptr), 0);  // the mode as it is now
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t follower = fork();
  if (follower == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(6);
    }
    auto ro = qrl::Pool::open(path_of("p"));
    if (!ro.ok() || ro->writable()) _exit(7);
    close(report[0]);
    qrl::StreamOptions options;
    options.from_newest = true;
    options.poll_interval = 1h;
    options.timeout_ms = 30000;
    auto stream = qrl::Stream::open(*ro, options);
    if (!stream.ok()) _exit(4);
    auto got = stream->next([](const qrl::FrameRef& f) { return qrl::Result<uint64_t>(f.seq); });
    const uint64_t seq = got.ok() && got->has_value() ? **got : 0;
    _exit(write(report[1], &seq, sizeof seq) == sizeof seq ? 0 : 5);
  }
  while (!in_futex_wait(follower)) sched_yield();
  EXPECT_EQ(append(pool, 1), 1u);
  EXPECT_EQ(read_report(report[0]), 1u);
  EXPECT_EQ(exit_status(follower), 0);
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// The words live in bytes the header's readers never look at: a pool whose words hold
// anything opens, appends and streams, and following writes nothing else from byte 104 on
// (the crowd the wake-up found is noted; no lease is left behind).
TEST_F(FollowTest, TheWakeWordsLeaveTheRestOfTheHeaderAlone) {
  qrln_pool* pool = create("p");
  ASSERT_EQ(append(pool, 1), 1u);
  {
    const int fd = ::open(path_of("p").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t words[2] = {0xFFFFFFFFu, 0};  // the word about to wrap
    ASSERT_EQ(pwrite(fd, words, sizeof words, qrl::header_off::kWakeWord), 8);
    close(fd);
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  auto watch = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(watch.ok());
  const pid_t follower = start_follower(path_of("p"), 1h, 30s, report[1]);
  wait_for_waiters(*watch, 1);
  EXPECT_EQ(append(pool, 2), 2u);
  EXPECT_EQ(read_report(report[0]), 2u);
  EXPECT_EQ(exit_status(follower), 0);
  EXPECT_EQ(watch->wake_word(), 0u);
  const std::span<const uint8_t> bytes = watch->mapped_bytes();
  EXPECT_EQ(qrl::shared::load_acquire_u32(bytes.data() + qrl::header_off::kCrowd), 1u);
  for (uint64_t off = qrl::header_off::kWatchUntil; off < qrl::kHeaderSize; ++off) {
    ASSERT_EQ(bytes[off], 0) << "byte " << off;
  }
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// Spinning before the wait: a word that moved ends it without asking to be woken, and a
// spin that saw nothing still asks before it sleeps (else the next append would not wake).
TEST_F(FollowTest, ASpinBeforeTheWaitStillAsksToBeWoken) {
  qrln_pool* pool = create("p");
  auto opened = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(opened.ok());
  const uint32_t seen = opened->wake_word();
  const std::span<const uint8_t> bytes = opened->mapped_bytes();
  EXPECT_EQ(opened->wait_for_append(seen, 1ms, 200us), qrl::WakeWait::TimedOut);
  EXPECT_EQ(qrl::load_wait_requests(bytes), 1u);
  ASSERT_EQ(append(pool, 1), 1u);  // its wake-up clears the request
  EXPECT_EQ(qrl::load_wait_requests(bytes), 0u);
  EXPECT_EQ(opened->wait_for_append(seen, 1h, 1h), qrl::WakeWait::Changed);
  EXPECT_EQ(qrl::load_wait_requests(bytes), 0u);
  qrln_pool_free(pool);
}

// The watcher: one follower watches the word while a crowd of others sleeps, and appends
// leave the wake-up to it while its lease holds.

// Only beside a crowd does a follower watch; it holds the lease while it watches, gives it
// back when it stops, and once its watch is over sleeps on the futex, asking to be woken.
TEST_F(FollowTest, AFollowerWatchesOnlyBesideACrowd) {
  qrln_pool* pool = create("p");
  auto opened = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(opened.ok());
  const std::span<const uint8_t> bytes = opened->mapped_bytes();
  const uint32_t seen = opened->wake_word();
  EXPECT_EQ(opened->wait_for_append(seen, 1ms), qrl::WakeWait::TimedOut);  // no crowd: slept
  EXPECT_EQ(qrl::load_wait_requests(bytes), 1u);
  ASSERT_EQ(append(pool, 1), 1u);
  EXPECT_EQ(qrl::shared::load_acquire_u32(header_word(*opened, qrl::header_off::kCrowd)), 1u);

  seen_a_crowd(*opened);
  const uint32_t now = opened->wake_word();
  EXPECT_EQ(opened->wait_for_append(now, 1ms), qrl::WakeWait::TimedOut);  // all of it watched
  EXPECT_FALSE(qrl::watcher_holds(bytes));
  EXPECT_EQ(qrl::load_wait_requests(bytes), 0u);
  EXPECT_EQ(opened->wait_for_append(now, 20ms), qrl::WakeWait::TimedOut);  // watched, then slept
  EXPECT_FALSE(qrl::watcher_holds(bytes));
  EXPECT_EQ(qrl::load_wait_requests(bytes), 1u);

  // An append while it watches: the watcher sees it and wakes for the appender. Its watch is
  // short, so a slow machine may miss it: then the watcher sleeps, is woken, and we try again.
  bool seen_by_the_watcher = false;
  for (int attempt = 0; attempt < 20 && !seen_by_the_watcher; ++attempt) {
    const uint32_t before = opened->wake_word();
    const uint32_t asked = qrl::load_wait_requests(bytes);
    std::thread appender([&] {
      while (!qrl::watcher_holds(bytes) && qrl::load_wait_requests(bytes) <= asked) {
        std::this_thread::yield();
      }
      EXPECT_GT(append(pool, 2), 0u);
    });
    seen_by_the_watcher = opened->wait_for_append(before, 1h) == qrl::WakeWait::Changed;
    appender.join();
    EXPECT_FALSE(qrl::watcher_holds(bytes));
    EXPECT_EQ(qrl::load_wait_requests(bytes), 0u);  // woken for, by the watcher or the appender
    EXPECT_EQ(qrl::shared::load_acquire_u64(header_word(*opened, qrl::header_off::kWatchUntil)), 0u);
  }
  qrln_pool_free(pool);
  if (!seen_by_the_watcher) GTEST_SKIP() << "every append came after the watch was over";
}

// An append leaves the wake-up to the watcher only while its lease holds: not after it has
// lapsed (a dead watcher), nor when it lies further ahead than a lease (another clock).
TEST_F(FollowTest, AnAppendBelievesOnlyALeaseThatHolds) {
  struct Case {
    const char* what;
    int64_t ahead_ns;  // the lease's deadline from now; 0: no lease
    bool left_to_watcher;
  };
  const Case cases[] = {
      {"no lease", 0, false},
      {"a lease that holds", 4'500'000, true},
      {"a lapsed lease", -1'000'000, false},
      {"a lease an hour ahead", 3'600'000'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qrln_pool* pool = create("p");
    auto watch = qrl::Pool::open(path_of("p"));
    ASSERT_TRUE(watch.ok());
    uint8_t* lease = header_word(*watch, qrl::header_off::kWatchUntil);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t sleeper = start_follower(path_of("p"), 1h, 30s, report[1]);
    wait_for_waiters(*watch, 1);
    // A holding lease must still hold when the append looks at it: try again when it did not.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 50);
      const uint64_t until = c.ahead_ns == 0 ? 0 : monotonic_ns() + c.ahead_ns;
      qrl::shared::store_release_u64(lease, until);
      (void)append(pool, 1);
      if (c.left_to_watcher && monotonic_ns() >= until) {
        // Lapsed before the append was done; it may have woken the sleeper.
        if (qrl::load_wait_requests(watch->mapped_bytes()) == 0) break;
        continue;
      }
      EXPECT_EQ(qrl::load_wait_requests(watch->mapped_bytes()), c.left_to_watcher ? 1u : 0u);
      break;
    }
    qrl::shared::store_release_u64(lease, 0);
    if (qrl::load_wait_requests(watch->mapped_bytes()) != 0) {
      EXPECT_GT(append(pool, 2), 0u);  // the sleeper still sleeps: wake it
    }
    EXPECT_EQ(read_report(report[0]), 1u);  // the first message after it began
    EXPECT_EQ(exit_status(sleeper), 0);
    close(report[0]);
    close(report[1]);
    qrln_pool_free(pool);
    std::filesystem::remove(path_of("p"));
  }
}

// A watcher that died holding the lease: appends until it lapses wake nobody, and the next
// follower to take the lapsed lease over makes the wake-up that the dead one owed.
TEST_F(FollowTest, AWatcherThatDiedIsMadeGoodByTheNext) {
  qrln_pool* pool = create("p");
  auto watch = qrl::Pool::open(path_of("p"));
  ASSERT_TRUE(watch.ok());
  uint8_t* lease = header_word(*watch, qrl::header_off::kWatchUntil);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t sleeper = start_follower(path_of("p"), 1h, 30s, report[1]);
  wait_for_waiters(*watch, 1);
  const uint64_t until = monotonic_ns() + 4'500'000;  // as the dead watcher last renewed it
  qrl::shared::store_release_u64(lease, until);
  const uint64_t seq = append(pool, 1);
  if (qrl::load_wait_requests(watch->mapped_bytes()) == 0) {
    EXPECT_EQ(read_report(report[0]), seq);
    EXPECT_EQ(exit_status(sleeper), 0);
    close(report[0]);
    close(report[1]);
    qrln_pool_free(pool);
    GTEST_SKIP() << "the lease lapsed before the append was done (a slow machine)";
  }
  while (monotonic_ns() < until) sched_yield();
  seen_a_crowd(*watch);
  const pid_t next = start_follower(path_of("p"), 1h, 30s, report[1]);
  EXPECT_EQ(read_report(report[0]), seq);  // woken by the next watcher: no append since
  EXPECT_EQ(exit_status(sleeper), 0);
  EXPECT_EQ(append(pool, 2), seq + 1);
  EXPECT_EQ(read_report(report[0]), seq + 1);
  EXPECT_EQ(exit_status(next), 0);
  close(report[0]);
  close(report[1]);
  qrln_pool_free(pool);
}

// A read-only mapping cannot ask to be woken: its wait writes nothing and still ends as soon
// as the word has moved.
TEST_F(FollowTest, AReadOnlyMappingWaitsWithoutAsking) {
  qrln_pool* pool = create("p");
  const int fd = ::open(path_of("p").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, qrl::kHeaderSize, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::span<const uint8_t> ro(static_cast<const uint8_t*>(map), qrl::kHeaderSize);
  const uint32_t seen = qrl::load_wake_word(ro);
  EXPECT_EQ(qrl::wait_for_wake(nullptr, ro, seen, 1ms), qrl::WakeWait::TimedOut);
  ASSERT_EQ(append(pool, 1), 1u);
  EXPECT_EQ(qrl::wait_for_wake(nullptr, ro, seen, 1h), qrl::WakeWait::Changed);
  munmap(map, qrl::kHeaderSize);
  close(fd);
  qrln_pool_free(pool);
}

TEST_F(FollowTest, LappedStreamCountsExactlyWhatWasEvicted) {
  qrln_pool* pool = create("small", 65536);
  ASSERT_EQ(append(pool, 1), 1u);
  qrln_stream* s = nullptr;
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, 0, 0, 0, 0, &s, nullptr), 0);
  qrln_buf out{};
  ASSERT_EQ(qrln_stream_next(s, &out, nullptr), 1);
  EXPECT_EQ(seq_of(out), 1u);
  qrln_buf_free(&out);
  for (uint64_t n = 2; n <= 3000; ++n) ASSERT_EQ(append(pool, n), n);
  uint64_t oldest = 0;
  for (uint64_t seq = 1; seq <= 3000 && oldest == 0; ++seq) {
    if (qrln_pool_get_json(pool, seq, &out, nullptr) == 0) {
      oldest = seq;
      qrln_buf_free(&out);
    }
  }
  ASSERT_GT(oldest, 2u);
  uint64_t dropped = UINT64_MAX;
  ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
  EXPECT_EQ(dropped, 0u);  // nothing read yet beyond what was there
  ASSERT_EQ(qrln_stream_next(s, &out, nullptr), 1);
  EXPECT_EQ(seq_of(out), oldest);
  qrln_buf_free(&out);
  ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
  EXPECT_EQ(dropped, oldest - 2);
  ASSERT_EQ(qrln_stream_next(s, &out, nullptr), 1);
  EXPECT_EQ(seq_of(out), oldest + 1);
  qrln_buf_free(&out);
  ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
  EXPECT_EQ(dropped, oldest - 2);
  EXPECT_EQ(qrln_stream_dropped(nullptr, &dropped), -1);
  EXPECT_EQ(qrln_stream_dropped(s, nullptr), -1);
  qrln_stream_free(s);
  qrln_pool_free(pool);
}

// The ring offset of message `seq`'s frame, from its index slot.
uint64_t frame_file_offset(const qrl::Pool& pool, uint64_t seq) {
  auto frame = pool.get(seq);
  return frame.ok() ? frame->header_file_off : 0;
}

void overwrite(const std::string& path, uint64_t offset, size_t len) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> junk(len, 0xA5);
  ASSERT_EQ(pwrite(fd, junk.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  close(fd);
}

struct Next {
  int32_t rc;
  uint64_t seq;          // delivered, or the error's seq
  int32_t code = 0;      // on failure
  std::string message;   // on failure
};

Next next_of(qrln_stream* s) {
  qrln_buf out{};
  qrln_error* err = nullptr;
  Next n{qrln_stream_next(s, &out, &err), 0, 0, ""};
  if (n.rc == 1) {
    n.seq = seq_of(out);
    qrln_buf_free(&out);
  } else if (n.rc < 0 && err != nullptr) {
    n.code = err->code;
    n.seq = err->has_seq ? err->seq : 0;
    n.message = err->message != nullptr ? err->message : "";
    qrln_error_free(err);
  }
  return n;
}

TEST_F(FollowTest, DamageIsReportedOnceAndTheStreamGoesOnToLaterAppends) {
  struct Case {
    const char* name;
    uint64_t first;  // first damaged message
    size_t bytes;    // overwritten from its frame header on
  } cases[] = {{"d1", 10, 16}, {"d2", 5, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrln_pool* p = create(c.name);
    for (uint64_t n = 1; n <= 40; ++n) ASSERT_EQ(append(p, n), n);
    auto e = qrl::Pool::open(path_of(c.name));
    ASSERT_TRUE(e.ok());
    overwrite(path_of(c.name), frame_file_offset(*e, c.first), c.bytes);
    // The first message after the damage that can still be read.
    uint64_t after = c.first + 1;
    while (after <= 40 && !e->get(after).ok()) ++after;
    ASSERT_LE(after, 40u);

    qrln_buf out{};
    qrln_error* err = nullptr;
    ASSERT_EQ(qrln_pool_get_json(p, c.first, &out, &err), -1);
    EXPECT_EQ(err->code, QRLN_ERR_CORRUPT);
    EXPECT_EQ(std::string(err->message), "message " + std::to_string(c.first) + " is damaged");
    qrln_error_free(err);

    qrln_stream* s = nullptr;
    ASSERT_EQ(qrln_stream_open(p, 0, 0, 0, 0, 30000, 1, &s, nullptr), 0);
    for (uint64_t seq = 1; seq < c.first; ++seq) ASSERT_EQ(next_of(s).seq, seq);
    const Next failed = next_of(s);
    EXPECT_EQ(failed.rc, -1);
    EXPECT_EQ(failed.code, QRLN_ERR_CORRUPT);
    EXPECT_EQ(failed.seq, c.first);
    EXPECT_EQ(failed.message, after - 1 == c.first
                                  ? "message " + std::to_string(c.first) + " is damaged"
                                  : "messages " + std::to_string(c.first) + " to " +
                                        std::to_string(after - 1) + " are damaged");
    for (uint64_t seq = after; seq <= 40; ++seq) ASSERT_EQ(next_of(s).seq, seq);
    // Appends from another process after the damage reach the same stream.
    const pid_t appender = fork();
    if (appender == 0) {
      qrln_client* cl = nullptr;
      qrln_pool* ap = nullptr;
      if (qrln_client_new(dir_.path().c_str(), &cl, nullptr) != 0 ||
          qrln_pool_open(cl, c.name, &ap, nullptr) != 0) {
        _exit(3);
      }
      for (uint64_t n = 41; n <= 45; ++n) {
        if (append(ap, n) != n) _exit(4);
      }
      _exit(0);
    }
    for (uint64_t seq = 41; seq <= 45; ++seq) ASSERT_EQ(next_of(s).seq, seq);
    EXPECT_EQ(exit_status(appender), 0);
    uint64_t dropped = UINT64_MAX;
    ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
    EXPECT_EQ(dropped, 0u);  // damaged is not dropped
    qrln_stream_free(s);
    qrln_pool_free(p);
  }
}

TEST_F(FollowTest, OptionsOpenFromTheNewestOrAsTheOldOpenDoes) {
  qrln_pool* pool = create("p");
  for (uint64_t n = 1; n <= 5; ++n) ASSERT_EQ(append(pool, n), n);
  qrln_stream_options options;
  std::memset(&options, 0x5A, sizeof options);
  qrln_stream_options_init(&options);
  EXPECT_EQ(options.has_since | options.has_max | options.has_timeout | options.lite3 |
                options.from_newest,
            0);
  qrln_stream* s = nullptr;
  ASSERT_EQ(qrln_stream_open_with_options(pool, &options, &s, nullptr), 0);
  EXPECT_EQ(next_of(s).seq, 1u);  // the defaults: from the oldest
  qrln_stream_free(s);

  options.from_newest = 1;
  options.has_max = 1;
  options.max_messages = 1;
  ASSERT_EQ(qrln_stream_open_with_options(pool, &options, &s, nullptr), 0);
  ASSERT_EQ(append(pool, 6), 6u);
  EXPECT_EQ(next_of(s).seq, 6u);
  EXPECT_EQ(next_of(s).rc, 0);
  qrln_stream_free(s);

  options.has_max = 0;
  options.has_timeout = 1;
  options.timeout_ms = 0;
  ASSERT_EQ(qrln_stream_open_with_options(pool, &options, &s, nullptr), 0);
  EXPECT_EQ(next_of(s).rc, 0);
  qrln_stream_free(s);

  qrln_error* err = nullptr;
  EXPECT_EQ(qrln_stream_open_with_options(pool, nullptr, &s, &err), -1);
  EXPECT_EQ(std::string(err->message), "options is null");
  qrln_error_free(err);
  EXPECT_EQ(qrln_stream_open_with_options(nullptr, &options, &s, &err), -1);
  EXPECT_EQ(std::string(err->message), "pool is null");
  qrln_error_free(err);
  qrln_pool_free(pool);
}

}  // namespace
