/*
 * Checks the statistics that Pool::info reports for an empty pool, a single frame, a full ring and
 * damaged bytes. The tests create pools of known size, append frames with chosen timestamps and
 * compare the result with layout numbers worked out by hand. The damage test writes straight into
 * the mapping, so it also shows that info reads the live bytes at the time of the call.
 */
#include "core/pool_info.h"

#include <gtest/gtest.h>

#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

TEST(PoolInfoTest, EmptyThenOneFrame) {
  TempDir dir;
  std::string path = dir.file("p");
  Pool pool = testing::create_pool(path, 1048576);
  auto info = pool.info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->path, path);
  EXPECT_EQ(info->file_size, 1048576u);
  EXPECT_EQ(info->index_offset, 4096u);
  EXPECT_EQ(info->index_capacity, 4096u);
  // An index slot takes 16 bytes: 4096 slots make 65536, so the ring starts at 4096 + 65536 =
  // 69632 and gets the remaining 978944.
  EXPECT_EQ(info->index_size_bytes, 65536u);
  EXPECT_EQ(info->ring_offset, 69632u);
  EXPECT_EQ(info->ring_size, 978944u);
  EXPECT_FALSE(info->oldest_seq || info->newest_seq || info->oldest_time || info->newest_time ||
               info->oldest_age_ms || info->newest_age_ms);
  EXPECT_EQ(info->message_count, 0u);
  EXPECT_EQ(info->bytes_used, 0u);
  EXPECT_EQ(info->bytes_free, 978944u);
  EXPECT_EQ(info->utilization_bp, 0u);

  const uint64_t ts = 1700000000123456789u;
  ASSERT_TRUE(testing::append(pool, 10, ts).ok());
  info = pool.info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->oldest_seq, 1u);
  EXPECT_EQ(info->newest_seq, 1u);
  EXPECT_EQ(info->message_count, 1u);
  EXPECT_EQ(info->bytes_used, 88u);
  EXPECT_EQ(info->bytes_free, 978856u);
  // 88 * 10000 / 978944 is about 0.9 basis points; the fraction is dropped, not rounded up.
  EXPECT_EQ(info->utilization_bp, 0u);
  EXPECT_EQ(info->oldest_time, "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(info->newest_time, info->oldest_time);
  ASSERT_TRUE(info->oldest_age_ms.has_value());
  EXPECT_EQ(info->oldest_age_ms, info->newest_age_ms);
  EXPECT_GT(*info->oldest_age_ms, 0u);
}

TEST(PoolInfoTest, FullRingFutureFramesAndNoIndex) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 1000, 0);
  // 1000-byte frames fill the ring: head and tail meet.
  ASSERT_TRUE(testing::append(pool, 928, 1).ok());
  // The ring has room for one such frame, so this append overwrites message 1 and the count below
  // stays at 1.
  ASSERT_TRUE(testing::append(pool, 928, UINT64_MAX).ok());
  auto info = pool.info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->index_size_bytes, 0u);
  EXPECT_EQ(info->ring_offset, 4096u);
  EXPECT_EQ(info->bytes_used, 1000u);
  EXPECT_EQ(info->bytes_free, 0u);
  EXPECT_EQ(info->utilization_bp, 10000u);
  EXPECT_EQ(info->message_count, 1u);
  // A timestamp ahead of the clock gives age 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(info->newest_age_ms, 0u);
  EXPECT_EQ(info->newest_time, "2554-07-21T23:34:33.709551615Z");
}

TEST(PoolInfoTest, UnreadableFramesLeaveTimesAbsent) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 10, 5).ok());
  // With no index the ring starts right after the 4096-byte header, so this damages the first byte
  // of the oldest frame.
  testing::writable(pool)[4096] = 'X';  // frame 1
  auto info = pool.info();
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->oldest_time.has_value());
  EXPECT_FALSE(info->oldest_age_ms.has_value());
  // The count does not need frame 1 to be readable, unlike the oldest time and age.
  EXPECT_EQ(info->message_count, 3u);
  // A damaged header, unlike a damaged frame, makes the whole call fail.
  testing::writable(pool)[0] = 'X';
  auto broken = pool.info();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "bad magic");
}

}  // namespace
}  // namespace qrl
