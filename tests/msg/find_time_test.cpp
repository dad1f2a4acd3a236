/*
 * Appends messages with chosen timestamps to a temporary pool and checks which sequence number a
 * search by time returns. The answer is the first live message at or after the time, or the number
 * after the newest when there is none. One test varies the index capacity over the same messages,
 * and the other fills a small ring until its early messages are gone.
 */
#include "msg/find_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"

namespace qrl {
namespace {

using test_support::TempDir;

// The order of the members matters: dir is built first because the pool's path comes from it, and
// it is destroyed last, after the pool.
struct TimedPool {
  TempDir dir;
  Pool pool;

  TimedPool(uint64_t file_size, std::optional<uint32_t> index_capacity)
      : pool(make(dir.file("p.quorlane"), file_size, index_capacity)) {}

  // Static because it runs while pool is still being initialised. It throws since a constructor's
  // initialiser has no other way to report the failure.
  static Pool make(const std::string& path, uint64_t file_size, std::optional<uint32_t> cap) {
    PoolOptions options;
    options.file_size = file_size;
    options.index_capacity = cap;
    Result<Pool> created = Pool::create(path, options);
    if (!created.ok()) throw std::runtime_error("create failed");
    return std::move(created).value();
  }

  // A failed ASSERT leaves only this function, so the test carries on. Callers pass times that
  // never decrease.
  void append_at(uint64_t ts) {
    const std::vector<uint8_t> payload(24, 0x5a);
    ASSERT_TRUE(pool.append_with_options(payload, AppendOptions{ts, Durability::Fast}).ok());
  }

  // Returns 0 on failure, which no case expects, as numbers start at 1.
  uint64_t find(uint64_t ts) {
    Result<uint64_t> seq = find_time(pool, ts);
    EXPECT_TRUE(seq.ok());
    return seq.ok() ? seq.value() : 0;
  }
};

// Every geometry answers the same: a full index, one much smaller than the message count (the
// answer then lies among numbers the index has lost) and none at all.
TEST(FindTimeTest, FirstMessageAtOrAfterTheTimeWhateverTheIndexHolds) {
  for (std::optional<uint32_t> cap : {std::optional<uint32_t>(256), std::optional<uint32_t>(4),
                                      std::optional<uint32_t>(0)}) {
    TimedPool p(4096 + 256 * 16 + 65536, cap);
    EXPECT_EQ(p.find(123), 1u) << "empty pool: the next number";
    // Times 10, 20, 20, 20, 50, 60, ... 400 for numbers 1 to 40.
    const std::vector<uint64_t> extra = {10, 20, 20, 20};
    for (uint64_t ts : extra) p.append_at(ts);
    for (uint64_t seq = 5; seq <= 40; ++seq) p.append_at(seq * 10);
    // Numbers 2 to 4 share time 20, so 20 gives the first of them, and 21 falls in the gap before
    // number 5 at time 50. Past time 400 the answer is 41, the number the next append would take.
    const struct {
      uint64_t ts;
      uint64_t seq;
    } cases[] = {{0, 1},     {10, 1},    {11, 2},   {20, 2},   {21, 5},  {50, 5},
                 {55, 6},    {299, 30},  {300, 30}, {391, 40}, {400, 40}, {401, 41},
                 {UINT64_MAX, 41}};
    for (const auto& c : cases) {
      EXPECT_EQ(p.find(c.ts), c.seq) << "time " << c.ts << ", index " << cap.value();
    }
  }
}

TEST(FindTimeTest, AWrappedRingAnswersFromItsOldestMessage) {
  // A small ring with a smaller index: the early numbers are evicted.
  TimedPool p(4096 + 8 * 16 + 2048, 8);
  for (uint64_t seq = 1; seq <= 100; ++seq) p.append_at(seq * 1000);
  const PoolHeader h = *PoolHeader::decode(p.pool.mapped_bytes());
  // These two checks secure the setup: without evicted messages, or with 8 or fewer live ones, the
  // searches below would not test what they are meant to.
  ASSERT_GT(h.oldest_seq, 1u);
  ASSERT_GT(h.newest_seq - h.oldest_seq + 1, 8u) << "some live numbers lie beyond the index";
  EXPECT_EQ(p.find(1), h.oldest_seq);
  EXPECT_EQ(p.find((h.oldest_seq + 1) * 1000), h.oldest_seq + 1);
  EXPECT_EQ(p.find(h.newest_seq * 1000 - 1), h.newest_seq);
  EXPECT_EQ(p.find(h.newest_seq * 1000 + 1), h.newest_seq + 1);
}

}  // namespace
}  // namespace qrl
