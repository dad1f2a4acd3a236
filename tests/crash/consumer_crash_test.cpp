// A puller killed before any one of its stores (into the consumers file or, while it
// appends, the pool) leaves a consumers file that opens with its invariants whole: every
// acknowledgement that returned holds, the claim cursor skipped nothing, and the next puller
// finishes the work, getting each number it had not been given exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "core/pool.h"
#include "core/pool_header.h"
#include "crash/consumer_scenario.h"
#include "msg/consumer.h"
#include "msg/consumer_file.h"
#include "support/temp_dir.h"

namespace qrl::crash_test {
namespace {

namespace cf = consumer_format;

int run_puller(const std::string& path, long crash_at, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("QUORLANE_CRASH_AT", std::to_string(crash_at).c_str(), 1);
    ::execl(CRASH_CONSUME_PATH, CRASH_CONSUME_PATH, path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct State {
  uint64_t floor = 0, claim = 0;
  std::set<uint64_t> pending;
};

// The table as the file holds it, read through the file's own lock.
State read_state(const Pool& pool) {
  State s;
  auto file = ConsumerFile::open(pool.path(), pool.fd(), false);
  EXPECT_TRUE(file.ok());
  EXPECT_TRUE(file->lock().ok());
  auto slot = file->find("w");
  EXPECT_TRUE(slot.ok() && slot->has_value());
  const uint64_t r = (*slot)->record_off, cap = (*slot)->max_ack_pending;
  s.floor = file->load(r + cf::rec::kAckFloor);
  s.claim = file->load(r + cf::rec::kClaimSeq);
  for (uint64_t i = 0; i < cap; ++i) {
    const uint64_t seq = file->load(r + cf::rec::kTableOff + i * cf::rec::kEntrySize);
    if (seq != 0) s.pending.insert(seq);
  }
  EXPECT_EQ(file->load(r + cf::rec::kPendingCount), s.pending.size());
  file->unlock();
  return s;
}

TEST(ConsumerCrash, EveryKillPointLeavesAConsumerTheNextPullerFinishes) {
  test_support::TempDir dir;
  bool met_eviction = false;
  long k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 5000) << "the scenario never completed";
    const std::string path = dir / ("p" + std::to_string(k) + ".quorlane");
    {
      auto pool = Pool::create(path, PoolOptions{kConsumerPoolSize, std::nullopt});
      ASSERT_TRUE(pool.ok());
      for (uint64_t i = 1; i <= kFirstMessages; ++i) {
        ASSERT_TRUE(pool->append_with_options(consumer_payload(), AppendOptions{i, Durability::Fast}).ok());
      }
    }
    std::string out;
    const int rc = run_puller(path, k, out);
    if (rc == 0) break;
    ASSERT_EQ(rc, 86) << "kill point " << k;

    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok()) << k;
    auto c = Consumer::open(*pool, "w", nullptr);
    if (!c.ok()) {
      // Killed before the consumer was published: making it now works.
      ASSERT_EQ(c.error().kind(), ErrorKind::NotFound) << k << " " << c.error().message().value_or("");
      const ConsumerOptions o = consumer_options();
      ASSERT_TRUE(Consumer::open(*pool, "w", &o).ok()) << k;
      continue;
    }
    auto info = c->info();
    ASSERT_TRUE(info.ok()) << k << " " << info.error().message().value_or("");
    const State s = read_state(*pool);
    ASSERT_LE(s.floor, s.claim) << k;
    for (uint64_t p : s.pending) {
      EXPECT_TRUE(p >= s.floor && p < s.claim) << "kill point " << k << ": pending " << p;
    }
    if (!s.pending.empty()) {
      EXPECT_EQ(*s.pending.begin(), s.floor) << k;
    }
    std::istringstream lines(out);
    std::string word;
    uint64_t seq;
    while (lines >> word >> seq) {
      if (word != "A") continue;
      EXPECT_TRUE(seq < s.claim && !s.pending.count(seq)) << "kill point " << k << ": ack of " << seq << " lost";
    }

    // The next puller: what was held comes back after ack_wait, then everything unclaimed.
    auto h = PoolHeader::decode(pool->mapped_bytes());
    ASSERT_TRUE(h.ok());
    const uint64_t oldest = h->empty() ? h->newest_seq + 1 : h->oldest_seq;
    std::set<uint64_t> owed;
    for (uint64_t p : s.pending) {
      if (p >= oldest) owed.insert(p);
    }
    for (uint64_t n = std::max(s.claim, oldest); n <= h->newest_seq; ++n) owed.insert(n);
    std::set<uint64_t> got;
    const auto give_up = Consumer::Clock::now() + std::chrono::seconds(5);
    while (got.size() < owed.size() && Consumer::Clock::now() < give_up) {
      auto d = c->next(Consumer::Clock::now() + std::chrono::milliseconds(50),
                       [](const FrameRef&) { return Result<int>(0); });
      ASSERT_TRUE(d.ok()) << k;
      if (!d->has_value()) continue;
      if ((*d)->lost.count != 0) met_eviction = true;
      EXPECT_TRUE(got.insert((*d)->seq).second) << "kill point " << k << ": " << (*d)->seq << " twice";
      ASSERT_TRUE(c->ack((*d)->seq).ok());
    }
    EXPECT_EQ(got, owed) << "kill point " << k;
    info = c->info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->ack_floor, h->newest_seq + 1) << k;
    EXPECT_EQ(info->pending, 0u) << k;
  }
  // The scenario's own run reaches the eviction, and kill points cover the whole of it.
  EXPECT_GT(k, 100);
  EXPECT_TRUE(met_eviction);
  std::printf("%ld kill points\n", k - 1);
}

}  // namespace
}  // namespace qrl::crash_test
