// Durable consumers over real pool files: delivery, acknowledgement, redelivery, eviction,
// restarts, competing processes and damaged consumers files.
#include "msg/consumer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/pool_header.h"
#include "support/temp_dir.h"

namespace qrl {
namespace {

using std::chrono::milliseconds;
using Clock = Consumer::Clock;

// Stores the number in host byte order, which copy_seq reads back, so a test can compare a
// delivery's value with its seq.
std::vector<uint8_t> payload_of(uint64_t n) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &n, 8);
  return out;
}

// In a new pool message i has payload i and timestamp i, so one number serves as sequence, content
// and time.
Pool make_pool(const std::string& path, uint64_t size, uint64_t messages) {
  auto pool = Pool::create(path, PoolOptions{size, std::nullopt});
  EXPECT_TRUE(pool.ok());
  for (uint64_t i = 1; i <= messages; ++i) {
    EXPECT_TRUE(pool->append_with_options(payload_of(i), AppendOptions{i, Durability::Fast}).ok());
  }
  return std::move(pool).value();
}

// Callers pass as from the number after the newest message; otherwise payloads and sequence
// numbers would no longer agree.
void append(Pool& pool, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i <= to; ++i) {
    ASSERT_TRUE(pool.append_with_options(payload_of(i), AppendOptions{i, Durability::Fast}).ok());
  }
}

// The callback given to next. It copies the number out of the frame, and a payload that is not
// eight bytes long yields 0, which is no message's number here.
Result<uint64_t> copy_seq(const FrameRef& f) {
  uint64_t n = 0;
  if (f.payload.size() == 8) std::memcpy(&n, f.payload.data(), 8);
  return n;
}

// One next with a deadline `ms` away; the delivery, or nullopt.
std::optional<Delivered<uint64_t>> pull(Consumer& c, int ms = 0) {
  // With ms at 0 the deadline is the present moment, so the call asks for what is ready now.
  auto got = c.next(Clock::now() + milliseconds(ms), copy_seq);
  // A failed next and a passed deadline both return nullopt, but only the failure marks the test
  // as failed.
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message().value_or(""));
  if (!got.ok()) return std::nullopt;
  return *got;
}

Consumer open_new(const Pool& pool, const std::string& name, ConsumerOptions o = {}) {
  auto c = Consumer::create(pool, name, o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message().value_or(""));
  return std::move(c).value();
}

// GoogleTest builds a new fixture for each test, so each has its own directory, and no consumers
// file carries over from one test to another.
class ConsumerTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::string path = dir / "p.quorlane";
};

TEST_F(ConsumerTest, DeliversEachOnceAcksAndResumesAtTheAckFloorAfterARestart) {
  Pool pool = make_pool(path, 1 << 20, 5);
  ConsumerOptions o;
  o.ack_wait_ns = 1'000'000;  // 1 ms: what a restarted puller finds held comes back at once
  {
    // The handle goes out of scope with 3 taken but not acknowledged, so whatever the next handle
    // knows must come from stored state.
    Consumer c = open_new(pool, "work", o);
    for (uint64_t want = 1; want <= 3; ++want) {
      auto d = pull(c);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->seq, want);
      EXPECT_EQ(d->value, want);
      EXPECT_EQ(d->deliveries, 1u);
    }
    ASSERT_TRUE(c.ack(1).ok());
    ASSERT_TRUE(c.ack(2).ok());
    ASSERT_TRUE(c.ack(2).ok());  // twice is harmless
    auto info = c.info();
    ASSERT_TRUE(info.ok());
    // The floor is the lowest number not yet settled and claim_seq the next one to hand out for
    // the first time. After taking 1 to 3 and acknowledging 1 and 2 they are 3 and 4, which leaves
    // only 3 pending.
    EXPECT_EQ(info->ack_floor, 3u);
    EXPECT_EQ(info->claim_seq, 4u);
    EXPECT_EQ(info->pending, 1u);
    EXPECT_EQ(info->acked, 2u);
    EXPECT_EQ(info->lag, 3u);  // 3, 4, 5
  }
  EXPECT_EQ(::access((path + ".consumers").c_str(), F_OK), 0);
  // Past the held message's deadline (1 ms), the condition for handing it out again.
  const auto held_until = std::chrono::system_clock::now() + milliseconds(2);
  // The wait for 3 began when it was pulled, before held_until was computed, so 2 ms from here is
  // enough.
  while (std::chrono::system_clock::now() < held_until) {
  }
  // The "restarted" puller: 3 was held by the one that went away.
  auto again = Consumer::open(pool, "work", nullptr);
  ASSERT_TRUE(again.ok());
  auto d = pull(*again, 1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 3u);
  // The delivery count survives the change of handle: one by the first puller, one by this one.
  EXPECT_EQ(d->deliveries, 2u);
  ASSERT_TRUE(again->ack(3).ok());
  for (uint64_t want : {4u, 5u}) {
    auto n = pull(*again);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->seq, want);
  }
  // One call settles both 4 and 5, which were taken above without separate acknowledgements.
  ASSERT_TRUE(again->ack_upto(5).ok());
  EXPECT_FALSE(pull(*again));
  auto info = again->info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ack_floor, 6u);
  EXPECT_EQ(info->pending, 0u);
  EXPECT_EQ(info->lag, 0u);
  EXPECT_EQ(info->redelivered, 1u);
  // Six pulls returned a message, yet delivered is 5: the second handing out of 3 counts under
  // redelivered instead.
  EXPECT_EQ(info->delivered, 5u);
}

TEST_F(ConsumerTest, StartPositions) {
  Pool pool = make_pool(path, 1 << 20, 10);
  struct Case {
    const char* name;
    ConsumerStart start;
    uint64_t value;
    uint64_t first;
  } cases[] = {
      {"oldest", ConsumerStart::Oldest, 0, 1},
      {"new", ConsumerStart::New, 0, 11},
      {"seq", ConsumerStart::Seq, 7, 7},
      {"time", ConsumerStart::Time, 4, 4},  // timestamps are the numbers here
  };
  std::vector<Consumer> made;
  for (const Case& c : cases) {
    ConsumerOptions o;
    o.start = c.start;
    o.start_value = c.value;
    made.push_back(open_new(pool, c.name, o));
  }
  // Appended after all four consumers exist. The one made at "new" starts at 11, one past the
  // newest of the ten, so it has exactly this message to take.
  append(pool, 11, 11);
  for (size_t i = 0; i < made.size(); ++i) {
    auto d = pull(made[i]);
    ASSERT_TRUE(d) << cases[i].name;
    EXPECT_EQ(d->seq, cases[i].first) << cases[i].name;
  }
  EXPECT_FALSE(pull(made[1])) << "a consumer made at new sees only later appends";
}

TEST_F(ConsumerTest, NakRedeliversAndMaxDeliverTerminates) {
  Pool pool = make_pool(path, 1 << 20, 2);
  ConsumerOptions o;
  o.max_deliver = 2;
  Consumer c = open_new(pool, "w", o);
  ASSERT_EQ(pull(c)->seq, 1u);
  // A zero delay makes the message due at once, so the next pull returns 1 again before it goes on
  // to 2.
  ASSERT_TRUE(c.nak(1, 0).ok());
  auto d = pull(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 1u);
  EXPECT_EQ(d->deliveries, 2u);
  ASSERT_TRUE(c.nak(1, 0).ok());
  // Delivered twice already: dropped, and the next number comes.
  d = pull(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 2u);
  auto info = c.info();
  EXPECT_EQ(info->terminated, 1u);
  // Termination settles 1 as an acknowledgement would, so the floor moves on to 2, which is now
  // pending.
  EXPECT_EQ(info->ack_floor, 2u);
  // A delayed nak holds the message back until its delay has passed.
  ASSERT_TRUE(c.nak(2, 60'000'000'000).ok());
  // The 20 ms deadline is far short of the 60 s delay, so the pull ends with nothing.
  EXPECT_FALSE(pull(c, 20));
}

TEST_F(ConsumerTest, TheWindowOfPendingMessagesBoundsClaims) {
  Pool pool = make_pool(path, 1 << 20, 5);
  ConsumerOptions o;
  o.max_ack_pending = 2;
  Consumer c = open_new(pool, "w", o);
  ASSERT_EQ(pull(c)->seq, 1u);
  ASSERT_EQ(pull(c)->seq, 2u);
  EXPECT_FALSE(pull(c, 20)) << "full: next waits";
  // The window is measured from the ack floor, not by the number of unsettled messages. With 2
  // settled and 1 not, the floor stays at 1 and the window still covers only 1 and 2.
  // Acknowledging 1 moves the floor to 3, which lets both 3 and 4 through.
  ASSERT_TRUE(c.ack(2).ok());
  EXPECT_FALSE(pull(c)) << "1 still holds the window's start";
  ASSERT_TRUE(c.ack(1).ok());
  EXPECT_EQ(pull(c)->seq, 3u);
  EXPECT_EQ(pull(c)->seq, 4u);
}

TEST_F(ConsumerTest, WithoutAcksTheCursorAdvancesOnTake) {
  Pool pool = make_pool(path, 1 << 20, 3);
  ConsumerOptions o;
  o.ack_policy = AckPolicy::None;
  // A window of one would stop the second pull if taken messages counted as pending, so this shows
  // that they do not under this policy.
  o.max_ack_pending = 1;
  {
    Consumer c = open_new(pool, "w", o);
    EXPECT_EQ(pull(c)->seq, 1u);
    EXPECT_EQ(pull(c)->seq, 2u);
  }
  // The new handle goes on at 3 rather than repeating 1 and 2, since taking a message already
  // moved the stored cursor.
  auto c = Consumer::open(pool, "w", nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(pull(*c)->seq, 3u);
  // No ack was ever called, yet the floor is one past the last of the three messages.
  EXPECT_EQ(c->info()->ack_floor, 4u);
}

TEST_F(ConsumerTest, EvictionIsReportedOnceAsLostWithTheExactCount) {
  // The pool is small enough that the appends below push out old messages.
  Pool pool = make_pool(path, 16384, 3);
  Consumer c = open_new(pool, "w");
  for (uint64_t want = 1; want <= 2; ++want) ASSERT_EQ(pull(c)->seq, want);  // 1, 2 pending
  ASSERT_TRUE(c.ack(1).ok());
  append(pool, 4, 2000);  // evicts 2 (pending) and 3.. (never delivered)
  auto h = PoolHeader::decode(pool.mapped_bytes());
  ASSERT_TRUE(h.ok());
  // Read from the pool's header rather than computed, because how many messages fit depends on the
  // storage layout.
  const uint64_t oldest = h->oldest_seq;
  // Makes sure eviction went well past the claim cursor, which stands at 3, so the loss covers
  // both a pending message and undelivered ones.
  ASSERT_GT(oldest, 10u);
  auto d = pull(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, oldest);
  // Message 1 was acknowledged and does not count as lost. If the oldest were 100, the loss would
  // be 2 to 99, which is 98 messages, or 100 - 2.
  EXPECT_EQ(d->lost.count, oldest - 2);  // 2 .. oldest - 1
  EXPECT_EQ(d->lost.first, 2u);
  EXPECT_EQ(d->lost.last, oldest - 1);
  d = pull(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->lost.count, 0u) << "reported once";
  auto info = c.info();
  // The total in info stays after the loss has been reported, while the per-delivery count goes
  // back to 0.
  EXPECT_EQ(info->lost, oldest - 2);
  // The floor skips the evicted range and stops at oldest, which has been delivered but not
  // acknowledged.
  EXPECT_EQ(info->ack_floor, oldest);
}

TEST_F(ConsumerTest, ManagementAndErrors) {
  Pool pool = make_pool(path, 1 << 20, 1);
  auto listed = Consumer::list(pool);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << "no consumers file yet";
  EXPECT_EQ(Consumer::open(pool, "a", nullptr).error().kind(), ErrorKind::NotFound);
  Consumer a = open_new(pool, "a");
  // The returned handle is dropped at once; the consumer itself stays, as the listing below shows.
  open_new(pool, "b");
  EXPECT_EQ(Consumer::create(pool, "a", {}).error().message(), "consumer already exists");
  listed = Consumer::list(pool);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[1].name, "b");

  // These names are refused as Usage, not NotFound, so the name is judged on its form and not
  // merely looked up.
  for (const char* bad : {"", "a/b", "\xff"}) {
    EXPECT_EQ(Consumer::open(pool, bad, nullptr).error().kind(), ErrorKind::Usage) << bad;
  }
  EXPECT_EQ(Consumer::open(pool, std::string(65, 'x'), nullptr).error().kind(), ErrorKind::Usage);
  ConsumerOptions bad_options;
  bad_options.max_ack_pending = 0;
  EXPECT_EQ(Consumer::create(pool, "c", bad_options).error().kind(), ErrorKind::Usage);
  // Back to the defaults, so the next refusal can come only from the zero ack wait.
  bad_options = {};
  bad_options.ack_wait_ns = 0;
  EXPECT_EQ(Consumer::create(pool, "c", bad_options).error().kind(), ErrorKind::Usage);

  // Message 1 exists in the pool, but this consumer has not pulled it, so there is nothing to
  // acknowledge.
  EXPECT_EQ(a.ack(1).error().message(), "message not delivered");
  EXPECT_EQ(a.ack(1).error().seq(), 1u);
  ASSERT_TRUE(Consumer::remove(pool, "a").ok());
  EXPECT_EQ(a.info().error().kind(), ErrorKind::NotFound) << "a handle of a removed consumer";
  EXPECT_EQ(Consumer::remove(pool, "a").error().kind(), ErrorKind::NotFound);
  // A name reused after removal starts afresh.
  Consumer again = open_new(pool, "a");
  EXPECT_EQ(pull(again)->seq, 1u);
  // The old handle belongs to the removed consumer, not to its name. Message 1 is pending with the
  // new "a", and an ack through the old handle must not settle it.
  EXPECT_EQ(a.ack(1).error().kind(), ErrorKind::NotFound);
}

TEST_F(ConsumerTest, ADamagedConsumersFileIsCorruptAndNeverCrashes) {
  Pool pool = make_pool(path, 1 << 20, 20);
  {
    Consumer c = open_new(pool, "w");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pull(c));
    // Acknowledging 2 while 1 stays pending leaves the floor at 1 and the claim cursor at 6, so
    // the saved file holds a settled message between pending ones.
    ASSERT_TRUE(c.ack(2).ok());
  }
  const std::string file = path + ".consumers";
  std::vector<uint8_t> good;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) good.insert(good.end(), buf, buf + n);
    std::fclose(f);
  }
  auto write_file = [&](const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // Everything that reads the file, each failing as a value or succeeding.
  auto exercise = [&]() {
    (void)Consumer::list(pool);
    auto c = Consumer::open(pool, "w", nullptr);
    if (!c.ok()) return c.error().kind();
    (void)c->info();
    (void)c->ack(3);
    (void)c->ack_upto(4);
    (void)c->nak(5, 0);
    auto d = c->next(Clock::now(), copy_seq);
    // The lambda has to return some ErrorKind, so Internal stands for success here. Only the two
    // Corrupt checks look at the result.
    return d.ok() ? ErrorKind::Internal : d.error().kind();
  };
  std::vector<uint8_t> bad = good;
  std::memcpy(bad.data(), "XXXXXXXX", 8);
  write_file(bad);
  EXPECT_EQ(exercise(), ErrorKind::Corrupt);
  bad = good;
  // 0xEE is 238, far above the claim cursor of 6 left by five pulls.
  bad[8192 + 72] = 0xEE;  // the ack floor beyond the claim cursor
  write_file(bad);
  EXPECT_EQ(exercise(), ErrorKind::Corrupt);

  // The fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    // Each round starts again from the good bytes, because exercise may itself change the file and
    // damage would otherwise pile up.
    bad = good;
    if (round % 10 == 0) {
      // Every tenth round cuts the file short instead, to any length from 0 to one byte less than
      // the whole.
      bad.resize(rng() % good.size());
    } else {
      for (int flips = 0; flips < 4; ++flips) {
        // Mostly the header, directory and record fields, where a flip is meaningful; not the
        // lock's bytes, which belong to the C library (damage there is a lock that times out).
        size_t at = (round % 2 == 0) ? rng() % (1400 - 448) : 8192 + rng() % 512;
        // Even rounds draw 0 to 951, and moving 576 and up by 448 maps 576 to 1024 and 951 to
        // 1399. Bytes 576 to 1023 are thus never picked. Odd rounds draw from the 512 bytes at
        // 8192.
        if (round % 2 == 0 && at >= 576) at += 448;
        bad[at % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    write_file(bad);
    (void)exercise();
  }
}

// --- competing processes --------------------------------------------------------------------

// A puller in a child process: for each message it writes "D seq" before acknowledging and
// "A seq" after, flushed, to `fd`; it stops once the ack floor has passed `last`.
[[noreturn]] void puller(const std::string& path, uint64_t last, int fd) {
  auto pool = Pool::open(path);
  // The child leaves through _exit, so neither the fixture's destructors nor GoogleTest's own
  // ending run in it. The code tells the parent which step failed.
  if (!pool.ok()) ::_exit(2);
  auto c = Consumer::open(*pool, "group", nullptr);
  if (!c.ok()) ::_exit(3);
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  std::string line;
  while (Clock::now() < give_up) {
    auto d = c->next(Clock::now() + milliseconds(100), copy_seq);
    if (!d.ok()) ::_exit(4);
    if (!d->has_value()) {
      auto info = c->info();
      if (!info.ok()) ::_exit(5);
      // An empty pull does not mean the work is done, since another puller may hold a message that
      // comes back later. Only a floor above last shows that every message is settled.
      if (info->ack_floor > last) ::_exit(0);
      continue;
    }
    const uint64_t seq = (*d)->seq;
    if ((*d)->value != seq) ::_exit(6);
    line = "D " + std::to_string(seq) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(7);
    if (!c->ack(seq).ok()) ::_exit(8);
    line = "A " + std::to_string(seq) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(7);
  }
  ::_exit(9);
}

TEST_F(ConsumerTest, EightCompetingProcessesOneKilledShareEveryMessage) {
  constexpr uint64_t kMessages = 100000;
  constexpr int kPullers = 8;
  // The pool must hold all 100,000 messages at once, as the test ends by checking that none were
  // lost.
  Pool pool = make_pool(path, 24u << 20, kMessages);
  ConsumerOptions o;
  o.ack_wait_ns = 1'500'000'000;  // how soon the killed puller's message comes back
  // Created before the forks, so the children only have to open it.
  ASSERT_TRUE(Consumer::create(pool, "group", o).ok());

  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int i = 0; i < kPullers; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      // Never returns, so the child cannot run on into the parent's loop.
      puller(path, kMessages, p[1]);
    }
    ::close(p[1]);
    // The parent's write end is closed before the next fork, which leaves the child as its only
    // holder. The pipe therefore ends when that child exits or is killed.
    pids.push_back(pid);
    fds.push_back(p[0]);
  }
  // Read every pipe to its end; kill puller 0 once it has taken 1,000 messages.
  std::vector<std::string> out(kPullers);
  std::vector<bool> open(kPullers, true);
  bool killed = false;
  for (int live = kPullers; live > 0;) {
    fd_set set;
    // select overwrites the set with the ready descriptors, so it is rebuilt on each pass from the
    // pipes still open.
    FD_ZERO(&set);
    int top = 0;
    for (int i = 0; i < kPullers; ++i) {
      if (open[i]) FD_SET(fds[i], &set), top = std::max(top, fds[i]);
    }
    ASSERT_GT(::select(top + 1, &set, nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < kPullers; ++i) {
      if (!open[i] || !FD_ISSET(fds[i], &set)) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
        ::close(fds[i]);
        --live;
        continue;
      }
      out[i].append(buf, static_cast<size_t>(n));
      // A message gives two lines, D and A, so 1,000 messages are 2,000 lines.
      if (i == 0 && !killed && std::count(out[0].begin(), out[0].end(), '\n') >= 2000) {
        ::kill(pids[0], SIGKILL);
        killed = true;
      }
    }
  }
  ASSERT_TRUE(killed);
  for (int i = 0; i < kPullers; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    if (i == 0) {
      // Had puller 0 finished its work before the signal arrived, it would have exited normally
      // and the test would not have covered a death.
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "puller " << i << " " << status;
    }
  }

  std::map<uint64_t, int> deliveries;
  std::set<uint64_t> killed_unacked;
  for (int i = 0; i < kPullers; ++i) {
    std::istringstream lines(out[i]);
    std::string kind;
    uint64_t seq;
    std::set<uint64_t> acked_here, delivered_here;
    while (lines >> kind >> seq) {
      // deliveries adds up over all pullers, while the two sets belong to one puller, so a D is
      // matched with an A from the same process.
      if (kind == "D") ++deliveries[seq], delivered_here.insert(seq);
      if (kind == "A") acked_here.insert(seq);
    }
    if (i == 0) {
      for (uint64_t s : delivered_here) {
        if (!acked_here.count(s)) killed_unacked.insert(s);
      }
    }
  }
  // 100,000 distinct numbers, the lowest 1 and the highest 100,000, leave no room for a gap.
  ASSERT_EQ(deliveries.size(), kMessages);
  EXPECT_EQ(deliveries.begin()->first, 1u);
  EXPECT_EQ(deliveries.rbegin()->first, kMessages);
  // A puller finishes one message before taking the next, so a kill can leave at most one D
  // without its A.
  EXPECT_LE(killed_unacked.size(), 1u);
  for (const auto& [seq, n] : deliveries) {
    if (n > 1) {
      // Only the message the killed puller held may appear twice. It need not, because the kill
      // may fall after the ack but before the A line.
      EXPECT_TRUE(killed_unacked.count(seq)) << seq << " delivered " << n << " times";
    }
  }
  auto c = Consumer::open(pool, "group", nullptr);
  auto info = c->info();
  EXPECT_EQ(info->ack_floor, kMessages + 1);
  EXPECT_EQ(info->pending, 0u);
  EXPECT_EQ(info->lost, 0u);
}

}  // namespace
}  // namespace qrl
