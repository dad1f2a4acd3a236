// Appenders and readers in separate processes and threads on one pool file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/cursor.h"
#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

// Self-checking payloads: the first 8 bytes carry a tag, the rest derives from it.
std::vector<uint8_t> tagged_payload(uint64_t tag, size_t n) { return testing::patterned_payload(tag, n); }

bool intact(std::span<const uint8_t> payload) {
  if (payload.size() < 9) return false;
  uint64_t tag = testing::get_u64(payload, 0);
  return testing::payload_matches(tag, payload);
}

// Runs fn in a child process; the child exits with fn's result.
pid_t spawn(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MultiProcessTest, ConcurrentAppendersGetConsecutiveNumbers) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::create_pool(path, 1 << 20);
  constexpr int kProcs = 4;
  constexpr int kEach = 300;
  std::vector<int> read_ends;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    kids.push_back(spawn([&, p, fd = fds[1]] {
      auto pool = Pool::open(path);
      if (!pool.ok()) return 1;
      for (int i = 0; i < kEach; ++i) {
        auto seq = testing::append(*pool, tagged_payload(uint64_t(p) << 32 | i, 24));
        if (!seq.ok()) return 2;
        uint64_t v = *seq;
        if (::write(fd, &v, sizeof v) != sizeof v) return 3;
      }
      return 0;
    }));
    ::close(fds[1]);
    read_ends.push_back(fds[0]);
  }
  std::vector<uint64_t> seqs;
  for (int fd : read_ends) {
    uint64_t v;
    uint64_t last = 0;
    while (::read(fd, &v, sizeof v) == sizeof v) {
      EXPECT_GT(v, last);  // each appender sees its own numbers grow
      last = v;
      seqs.push_back(v);
    }
    ::close(fd);
  }
  for (pid_t k : kids) EXPECT_EQ(wait_exit(k), 0);
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), size_t{kProcs * kEach});
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
  Pool pool = std::move(Pool::open(path)).value();
  for (uint64_t seq = 1; seq <= kProcs * kEach; ++seq) {
    auto frame = pool.get(seq);
    ASSERT_TRUE(frame.ok()) << seq;
    ASSERT_TRUE(intact(frame->payload)) << seq;
  }
}

struct ReaderTally {
  uint64_t frames = 0;
  uint64_t resets = 0;
  uint64_t torn = 0;
  uint64_t bad = 0;  // intact-looking copies that were wrong, or numbering faults
};

// Follows the pool with a cursor until `done` and the cursor has caught up.
ReaderTally follow(const std::string& path, const std::atomic<bool>* done, uint64_t stop_at) {
  ReaderTally t;
  auto pool = Pool::open(path);
  if (!pool.ok()) { t.bad = 1; return t; }
  Cursor cursor;
  std::vector<uint8_t> copy;
  uint64_t last = 0;
  for (;;) {
    auto step = cursor.next(*pool);
    if (!step.ok()) { ++t.bad; return t; }
    if (step->is_reset()) { ++t.resets; last = 0; continue; }
    if (step->is_pending()) {
      if ((done && done->load()) || (stop_at && cursor.last_seq() >= stop_at)) return t;
      std::this_thread::yield();
      continue;
    }
    const FrameRef& f = step->frame;
    // Now and then copy slowly, in two halves, so that appenders lap us mid-copy.
    const size_t half = f.payload.size() / 2;
    copy.assign(f.payload.begin(), f.payload.begin() + half);
    if (f.seq % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    copy.insert(copy.end(), f.payload.begin() + half, f.payload.end());
    if (!pool->recheck(f).ok()) {
      ++t.torn;
      cursor.drop_torn_frame();
      last = 0;
      continue;
    }
    if (!intact(copy) || (last != 0 && f.seq != last + 1)) ++t.bad;
    last = f.seq;
    ++t.frames;
    if (stop_at && f.seq >= stop_at) return t;
  }
}

TEST(MultiProcessTest, ReadersOnlyEverDeliverIntactFramesWhileTheRingWraps) {
  TempDir dir;
  const std::string path = dir.file("p");
  // A 16 KiB ring that the appenders wrap a few hundred times.
  testing::create_pool(path, 4096 + 64 * 16 + 16384, 64);
  constexpr int kAppenders = 2;
  constexpr int kEach = 6000;
  const uint64_t total = kAppenders * kEach;

  std::vector<pid_t> kids;
  for (int p = 0; p < kAppenders; ++p) {
    kids.push_back(spawn([&, p] {
      auto pool = Pool::open(path);
      if (!pool.ok()) return 1;
      std::mt19937_64 rng(p + 1);
      for (int i = 0; i < kEach; ++i) {
        size_t n = 9 + rng() % 700;
        if (!testing::append(*pool, tagged_payload(rng(), n)).ok()) return 2;
      }
      return 0;
    }));
  }
  // A reader in another process, following until the last number.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t reader = spawn([&, fd = fds[1]] {
    ReaderTally t = follow(path, nullptr, total);
    return ::write(fd, &t, sizeof t) == sizeof t ? 0 : 1;
  });
  ::close(fds[1]);

  std::atomic<bool> done{false};
  ReaderTally cursor_tally;
  std::thread cursor_thread([&] { cursor_tally = follow(path, &done, 0); });
  uint64_t got = 0, bad_gets = 0;
  std::thread get_thread([&] {
    auto pool = Pool::open(path);
    if (!pool.ok()) { ++bad_gets; return; }
    std::mt19937_64 rng(99);
    std::vector<uint8_t> copy;
    while (!done.load()) {
      auto h = PoolHeader::decode(pool->mapped_bytes());
      if (!h.ok()) { ++bad_gets; return; }
      if (h->empty()) continue;
      uint64_t span = h->newest_seq - h->oldest_seq + 1;
      uint64_t seq = h->oldest_seq + rng() % span;
      auto frame = pool->get(seq);
      if (!frame.ok()) {
        if (frame.error().kind() != ErrorKind::NotFound) ++bad_gets;
        continue;
      }
      copy.assign(frame->payload.begin(), frame->payload.end());
      if (!pool->recheck(*frame).ok()) continue;
      if (frame->seq != seq || !intact(copy)) ++bad_gets;
      ++got;
    }
  });

  for (pid_t k : kids) EXPECT_EQ(wait_exit(k), 0);
  done = true;
  cursor_thread.join();
  get_thread.join();
  ReaderTally remote{};
  ASSERT_EQ(::read(fds[0], &remote, sizeof remote), static_cast<ssize_t>(sizeof remote));
  ::close(fds[0]);
  EXPECT_EQ(wait_exit(reader), 0);

  EXPECT_EQ(cursor_tally.bad, 0u);
  EXPECT_EQ(remote.bad, 0u);
  EXPECT_EQ(bad_gets, 0u);
  EXPECT_GT(cursor_tally.frames + remote.frames, 0u);
  EXPECT_GT(got, 0u);
  Pool pool = std::move(Pool::open(path)).value();
  EXPECT_EQ(pool.cached_header().newest_seq, total);
}

TEST(MultiProcessTest, KilledAppenderLeavesAUsablePool) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::create_pool(path, 4096 + 64 * 16 + 8192, 64);
  std::mt19937_64 rng(7);
  uint64_t committed = 0;  // the newest sequence number known to have been appended
  for (int round = 0; round < 6; ++round) {
    // The child reports each append that returned with one byte on the pipe; it is killed once
    // a different number of them has been read each round, somewhere inside a later append.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t kid = spawn([&, fd = fds[1]] {
      ::close(fds[0]);
      auto pool = Pool::open(path);
      if (!pool.ok()) return 1;
      std::mt19937_64 r(round);
      for (;;) {
        if (!testing::append(*pool, tagged_payload(r(), 9 + r() % 300)).ok()) return 2;
        if (::write(fd, "a", 1) != 1) return 3;
      }
    });
    ::close(fds[1]);
    const uint64_t appends = 1 + rng() % 200;
    for (uint64_t i = 0; i < appends; ++i) {
      char c;
      ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the appender stopped early";
    }
    ::kill(kid, SIGKILL);
    ASSERT_EQ(wait_exit(kid), 128 + SIGKILL);
    ::close(fds[0]);
    committed += appends;

    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok()) << pool.error().message().value_or("");
    const PoolHeader h = pool->cached_header();
    ASSERT_FALSE(h.empty());
    // Every append reported before the kill is there (the child may have gone further).
    ASSERT_GE(h.newest_seq, committed);
    for (uint64_t seq = h.oldest_seq; seq <= h.newest_seq; ++seq) {
      auto frame = pool->get(seq);
      ASSERT_TRUE(frame.ok()) << "round " << round << " seq " << seq;
      ASSERT_TRUE(intact(frame->payload));
    }
    Cursor cursor(h.tail_off, 0);
    uint64_t walked = 0;
    for (;;) {
      auto step = cursor.next(*pool);
      ASSERT_TRUE(step.ok());
      if (!step->is_frame()) break;
      ++walked;
    }
    EXPECT_EQ(walked, h.newest_seq - h.oldest_seq + 1);
    auto next = testing::append(*pool, tagged_payload(round, 32));
    ASSERT_TRUE(next.ok()) << next.error().message().value_or("");
    EXPECT_EQ(*next, h.newest_seq + 1);
    committed = *next;
  }
}

}  // namespace
}  // namespace qrl
