#include <gtest/gtest.h>

#include <cstring>

#include "core/frame_header.h"
#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

void expect_not_found(const Result<FrameRef>& r, uint64_t seq) {
  ASSERT_FALSE(r.ok()) << seq;
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "message not found");
  EXPECT_EQ(r.error().seq(), seq);
  EXPECT_FALSE(r.error().path().has_value());
}

TEST(PoolGetTest, NumbersNotInThePool) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  expect_not_found(pool.get(1), 1);
  expect_not_found(pool.get(0), 0);
  ASSERT_TRUE(testing::append(pool, 10).ok());
  expect_not_found(pool.get(0), 0);
  expect_not_found(pool.get(2), 2);
  EXPECT_TRUE(pool.get(1).ok());
}

TEST(PoolGetTest, ThroughTheIndexAndByWalking) {
  TempDir dir;
  // 4 index slots, a 2048-byte ring of 88-byte frames: 23 fit; 10 are live here.
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 64 + 2048, 4);
  for (uint64_t seq = 1; seq <= 10; ++seq) {
    ASSERT_EQ(*testing::append(pool, testing::patterned_payload(seq, 16), seq * 7), seq);
  }
  for (uint64_t seq = 1; seq <= 10; ++seq) {
    auto frame = pool.get(seq);
    ASSERT_TRUE(frame.ok()) << seq;
    EXPECT_EQ(frame->seq, seq);
    EXPECT_EQ(frame->timestamp_ns, seq * 7);
    EXPECT_EQ(frame->flags, 0u);
    EXPECT_TRUE(testing::payload_matches(seq, frame->payload));
    EXPECT_TRUE(pool.recheck(*frame).ok());
  }
}

TEST(PoolGetTest, EvictedNumbersAreNotFoundEvenWhenTheIndexNamesThem) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 16 * 64 + 1000, 64);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  const uint64_t oldest = pool.cached_header().oldest_seq;
  ASSERT_GT(oldest, 2u);
  // Slot of 1 still names 1 (64 slots), but the frame is gone.
  auto slot = testing::get_u64(pool.mapped_bytes(), 4096 + 16);
  EXPECT_EQ(slot, 1u);
  expect_not_found(pool.get(1), 1);
  expect_not_found(pool.get(oldest - 1), oldest - 1);
  EXPECT_TRUE(pool.get(oldest).ok());
}

TEST(PoolGetTest, WalksAcrossGapsWithoutIndex) {
  TempDir dir;
  // 88-byte frames in a 1000-byte ring leave a 32-byte gap at its end on every lap.
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 1000, 0);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  const PoolHeader& h = pool.cached_header();
  for (uint64_t seq = h.oldest_seq; seq <= h.newest_seq; ++seq) {
    auto frame = pool.get(seq);
    ASSERT_TRUE(frame.ok()) << seq;
    EXPECT_EQ(frame->seq, seq);
  }
}

// Numbers the index no longer names are found by searching the ring. Frame lengths that vary
// wildly throw off the search's guesses, payloads full of frame magic invite it to
// resynchronise on the wrong bytes, and wrapped rings with gaps and wrap markers make it pass
// the ring's end.
TEST(PoolGetTest, EveryHeldNumberIsFoundWhateverTheIndexHolds) {
  struct Case {
    const char* what;
    uint64_t ring;
    uint32_t index;
    size_t (*length)(uint64_t seq);
    int appends;
  };
  const Case cases[] = {
      {"equal lengths, no index", 60000, 0, [](uint64_t) -> size_t { return 200; }, 1000},
      {"equal lengths, 4 slots", 60000, 4, [](uint64_t) -> size_t { return 200; }, 1000},
      {"tiny and huge alternating", 60000, 0,
       [](uint64_t s) -> size_t { return s % 7 == 0 ? 4000 : s % 3; }, 700},
      {"scattered lengths", 30000, 2,
       [](uint64_t s) -> size_t { return static_cast<size_t>((s * 2654435761u) % 1500); }, 900},
      {"never wrapped", 200000, 0, [](uint64_t s) -> size_t { return 8 * (s % 40); }, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Pool pool = testing::create_pool(dir.file("p"), kHeaderSize + c.index * kIndexEntrySize + c.ring,
                                     c.index);
    for (int i = 1; i <= c.appends; ++i) {
      std::vector<uint8_t> payload = testing::patterned_payload(i, c.length(i));
      // Frame magic and a Committed state at every aligned place after the first 16 bytes.
      for (size_t at = 16; at + 8 <= payload.size(); at += 8) {
        std::memcpy(&payload[at], "FRM1\2\0\0\0", 8);
      }
      ASSERT_TRUE(testing::append(pool, payload, i).ok());
    }
    const PoolHeader h = pool.cached_header();
    for (uint64_t seq = h.oldest_seq; seq <= h.newest_seq; ++seq) {
      auto frame = pool.get(seq);
      ASSERT_TRUE(frame.ok()) << seq;
      EXPECT_EQ(frame->seq, seq);
      EXPECT_EQ(frame->timestamp_ns, seq);
      EXPECT_EQ(frame->payload.size(), c.length(seq));
    }
    if (h.oldest_seq > 1) expect_not_found(pool.get(h.oldest_seq - 1), h.oldest_seq - 1);
  }
}

TEST(PoolGetTest, RecheckRejectsAnEvictedFrame) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 1000, 0);
  ASSERT_TRUE(testing::append(pool, 16).ok());
  auto frame = pool.get(1);
  ASSERT_TRUE(frame.ok());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  Status s = pool.recheck(*frame);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(s.error().message(), "message not found");
  EXPECT_EQ(s.error().seq(), 1u);
  // A frame evicted by an append that empties the ring is rejected too.
  auto last = pool.get(pool.cached_header().newest_seq);
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(testing::append(pool, 900).ok());
  EXPECT_FALSE(pool.recheck(*last).ok());
}

// The re-check reads the frame header words again: any change to magic, state or number
// since the frame was handed out means the copy cannot be trusted, though the pool header
// still covers the frame.
TEST(PoolGetTest, RecheckRejectsAFrameWhoseHeaderChanged) {
  struct Case {
    const char* what;
    size_t off;
    uint8_t value;
  };
  const Case cases[] = {
      {"magic", frame_off::kMagic, 'X'},
      {"state Writing", frame_off::kState, 1},
      {"state Wrap", frame_off::kState, 3},
      {"state out of range", frame_off::kState, 9},
      {"sequence number", frame_off::kSeq, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Pool pool = testing::create_pool(dir.file("p"), 65536, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
    auto frame = pool.get(2);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(pool.recheck(*frame).ok());
    testing::writable(pool)[frame->header_file_off + c.off] = c.value;
    Status s = pool.recheck(*frame);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(s.error().seq(), 2u);
  }
}

TEST(PoolGetTest, DamagedFrameIsNotFoundAndTheFramesAroundItStillAre) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  auto bytes = testing::writable(pool);
  bytes[4096 + 88 * 2] ^= 0xFF;  // frame 3's magic
  EXPECT_TRUE(pool.get(2).ok());
  expect_not_found(pool.get(3), 3);
  ASSERT_TRUE(pool.get(4).ok());  // found past the damage, without an index
  EXPECT_EQ(pool.get(4)->seq, 4u);
  testing::put_u64(bytes, header_off::kNewestSeq, 1000000);  // and a header claiming far more
  expect_not_found(pool.get(999999), 999999);
}

}  // namespace
}  // namespace qrl
