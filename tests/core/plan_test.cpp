/*
 * Checks how an append is planned before it is carried out: where the frame goes, whether a wrap
 * marker precedes it, which old frames give way and what the pool header becomes. A test lays out
 * ring bytes and header offsets by hand in a RingImage, passes both to plan_append and compares
 * the numbers that come back. Refusals go through expect_error, and compute_tail_next_off is also
 * called directly on single offsets. Frame lengths follow one rule: 72 bytes plus the payload,
 * rounded up to a multiple of 8, so a 10-byte payload takes 88.
 */
#include "core/plan.h"

#include <gtest/gtest.h>

#include "ring_fixture.h"

namespace qrl {
namespace {

using testing::RingImage;

// A template because plans and bare offsets both arrive in a Result. The ASSERT comes first since
// error() is meant for failed results; it returns from this helper alone, so the calling test
// carries on with its next check.
template <class T>
void expect_error(const Result<T>& plan, ErrorKind kind, const char* message) {
  ASSERT_FALSE(plan.ok()) << message;
  EXPECT_EQ(plan.error().kind(), kind) << message;
  EXPECT_EQ(plan.error().message(), message);
  EXPECT_FALSE(plan.error().path().has_value());
}

TEST(PlanTest, AppendsToAnEmptyRingAndAfterIt) {
  RingImage img(1000);
  auto first = plan_append(img.header, img.bytes, 10);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->wrap_marker);
  EXPECT_EQ(first->frame_off, 0u);
  EXPECT_EQ(first->frame_len, 88u);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->header.head_off, 88u);
  EXPECT_EQ(first->header.tail_off, 0u);
  EXPECT_EQ(first->header.tail_next_off, 88u);
  EXPECT_EQ(first->header.oldest_seq, 1u);
  EXPECT_EQ(first->header.newest_seq, 1u);
  EXPECT_EQ(first->header.ring_size, 1000u);
  EXPECT_FALSE(first->evicts);

  // The plan by itself commits nothing here: the test stores frame 1 and adopts the planned header
  // before asking for the second frame.
  img.frame(0, 1, 10);
  img.header = first->header;
  auto second = plan_append(img.header, img.bytes, 10);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->frame_off, 88u);
  EXPECT_EQ(second->header.head_off, 176u);
  EXPECT_EQ(second->header.tail_off, 0u);
  EXPECT_EQ(second->header.tail_next_off, 88u);
  EXPECT_EQ(second->header.oldest_seq, 1u);
  EXPECT_EQ(second->header.newest_seq, 2u);
}

TEST(PlanTest, WrapsIntoAGapWithoutMarker) {
  RingImage img(1000);
  // Arguments are head, tail, tail_next, oldest and newest. Only 40 bytes remain after 960, too
  // few for a 64-byte marker, so they stay a bare gap. The 80-byte frame fits at 0 below the tail
  // at 100, and nothing is evicted.
  img.set(960, 100, 180, 5, 9);
  auto plan = plan_append(img.header, img.bytes, 1);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->wrap_marker);
  EXPECT_EQ(plan->frame_off, 0u);
  EXPECT_EQ(plan->header.head_off, 80u);
  EXPECT_EQ(plan->header.tail_off, 100u);
  EXPECT_EQ(plan->header.tail_next_off, 180u);
  EXPECT_EQ(plan->header.oldest_seq, 5u);
  EXPECT_EQ(plan->seq, 10u);
}

TEST(PlanTest, WrapMarkerAndEvictionUntilTheWrappedFrameFits) {
  // Ten 80-byte frames 5..14 from 96 to 896; a 120-byte frame must wrap and needs 184 free
  // bytes and the tail at 120 or beyond: one eviction. With tail_next_off 0 the planner reads
  // the tail frame; with it set, it takes the shortcut. Same plan either way.
  for (uint64_t tail_next : {uint64_t{0}, uint64_t{176}}) {
    RingImage img(1000);
    uint64_t off = 96;
    for (uint64_t seq = 5; seq <= 14; ++seq) off = img.frame(off, seq, 1);
    ASSERT_EQ(off, 896u);
    img.set(896, 96, tail_next, 5, 14);
    auto plan = plan_append(img.header, img.bytes, 48);
    ASSERT_TRUE(plan.ok()) << plan.error().message().value_or("");
    // The 104 bytes from 896 to the end cannot hold 120, but they can hold a marker, which tells
    // readers to go on at 0.
    EXPECT_TRUE(plan->wrap_marker);
    EXPECT_EQ(plan->wrap_off, 896u);
    EXPECT_EQ(plan->frame_off, 0u);
    EXPECT_EQ(plan->frame_len, 120u);
    EXPECT_TRUE(plan->evicts);
    EXPECT_FALSE(plan->empties);
    EXPECT_EQ(plan->header.head_off, 120u);
    // Evicting frame 5 moves the tail from 96 to 176, clear of the new head at 120.
    EXPECT_EQ(plan->header.tail_off, 176u);
    EXPECT_EQ(plan->header.tail_next_off, 256u);
    EXPECT_EQ(plan->header.oldest_seq, 6u);
    EXPECT_EQ(plan->header.newest_seq, 15u);
  }
}

TEST(PlanTest, FrameFillingTheRingEvictsEverything) {
  RingImage img(1000);
  uint64_t off = 0;
  for (uint64_t seq = 1; seq <= 5; ++seq) off = img.frame(off, seq, 1);
  img.set(off, 0, 80, 1, 5);
  // 72 + 928 is exactly 1000, so the frame must start at 0 and needs the room of all five old
  // frames.
  auto plan = plan_append(img.header, img.bytes, 928);
  ASSERT_TRUE(plan.ok()) << plan.error().message().value_or("");
  EXPECT_EQ(plan->frame_len, 1000u);
  EXPECT_TRUE(plan->wrap_marker);
  EXPECT_EQ(plan->wrap_off, 400u);
  EXPECT_EQ(plan->frame_off, 0u);
  EXPECT_TRUE(plan->empties);
  // The frame ends at 1000, which wraps to 0. Head and tail are now equal although the ring is
  // full; the nonzero oldest_seq tells this from an empty ring.
  EXPECT_EQ(plan->header.head_off, 0u);
  EXPECT_EQ(plan->header.tail_off, 0u);
  EXPECT_EQ(plan->header.tail_next_off, 0u);
  EXPECT_EQ(plan->header.oldest_seq, 6u);
  EXPECT_EQ(plan->header.newest_seq, 6u);
}

TEST(PlanTest, SizeAndHeaderChecksInOrder) {
  RingImage small(100);
  EXPECT_TRUE(plan_append(small.header, small.bytes, 24).ok());
  // Two limits apply. 72 + 25 to 72 + 28 are within 100 but round up to 104, while 72 + 29 = 101
  // is over before any rounding and gets the other message.
  for (uint64_t n : {25, 26, 28}) expect_error(plan_append(small.header, small.bytes, n), ErrorKind::Usage, "frame larger than ring");
  expect_error(plan_append(small.header, small.bytes, 29), ErrorKind::Usage, "payload exceeds ring capacity");
  expect_error(plan_append(small.header, small.bytes, 4294967296u), ErrorKind::Usage, "payload too large");

  RingImage img(1000);
  PoolHeader h = img.header;
  h.ring_size = 0;
  // The header is broken too, yet the payload limit is reported: it is checked before the ring
  // size.
  expect_error(plan_append(h, img.bytes, 4294967296u), ErrorKind::Usage, "payload too large");
  expect_error(plan_append(h, img.bytes, 1), ErrorKind::Corrupt, "ring size is zero");
  h = img.header;
  h.ring_size = 1001;
  expect_error(plan_append(h, img.bytes, 1), ErrorKind::Corrupt, "ring exceeds storage bounds");
  // ring_size is still 1001, so a plain 64-bit sum of offset and size would wrap round to 990 and
  // seem to fit. The bounds check has to withstand that.
  h.ring_offset = UINT64_MAX - 10;
  expect_error(plan_append(h, img.bytes, 1), ErrorKind::Corrupt, "ring exceeds storage bounds");
  h = img.header;
  // Valid offsets end at ring_size - 1, so 1000 is the first one refused.
  h.head_off = 1000;
  expect_error(plan_append(h, img.bytes, 1), ErrorKind::Corrupt, "head/tail out of range");
  h = img.header;
  h.head_off = 88;
  expect_error(plan_append(h, img.bytes, 1), ErrorKind::Corrupt, "empty pool head/tail mismatch");
}

TEST(PlanTest, WritingTailFailsOnlyWhenSpaceIsNeeded) {
  RingImage img(1000);
  img.frame(0, 1, 10, FrameState::Writing);
  img.frame(88, 2, 10);
  img.set(176, 0, 0, 1, 2);
  // 88 bytes fit in the 824 after the head, so the unfinished tail frame can stay. A 900-byte
  // payload takes 976, which forces eviction, and a Writing frame may not be evicted.
  EXPECT_TRUE(plan_append(img.header, img.bytes, 10).ok());
  expect_error(plan_append(img.header, img.bytes, 900), ErrorKind::Corrupt, "invalid tail frame state");
}

TEST(PlanTest, DamagedRingsFailInsteadOfLooping) {
  {
    // Eight 128-byte frames cover the ring; the head at 8 lies on no frame boundary, so
    // evicting never reaches it.
    RingImage img(1024);
    for (uint64_t i = 0; i < 8; ++i) img.frame(i * 128, i + 1, 56);
    img.set(8, 0, 0, 1, 8);
    expect_error(plan_append(img.header, img.bytes, 952), ErrorKind::Busy, "unable to make space");
  }
  {
    // A wrap marker at 0 would send the tail back to 0 for ever.
    RingImage img(1024);
    img.wrap(0);
    img.set(512, 0, 0, 1, 3);
    expect_error(plan_append(img.header, img.bytes, 900), ErrorKind::Busy, "unable to make space");
  }
  {
    // A committed tail frame reaching past the end of the ring is not stepped over.
    RingImage img(1024);
    img.frame(0, 1, 56);
    img.frame(128, 2, 56);
    // This frame is 272 bytes long and would end at 1168. Wrapped round, that would put the tail
    // at 144, in the middle of another frame.
    FrameHeader::for_payload(3, 0, 200, FrameState::Committed).store(img.ring() + 896);
    img.set(128, 896, 0, 3, 5);
    expect_error(plan_append(img.header, img.bytes, 900), ErrorKind::Corrupt, "tail frame exceeds ring");
    expect_error(compute_tail_next_off(img.bytes, kHeaderSize, 1024, 896), ErrorKind::Corrupt,
                 "tail frame exceeds ring");
  }
}

TEST(PlanTest, TailNextOffsets) {
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(912, 2, 16);  // ends exactly at the ring's end
  img.wrap(800);
  img.frame(600, 3, 10, FrameState::Writing);
  auto at = [&](uint64_t t) { return compute_tail_next_off(img.bytes, kHeaderSize, 1000, t); };
  EXPECT_EQ(*at(0), 88u);
  EXPECT_EQ(*at(912), 0u);
  EXPECT_EQ(*at(800), 0u);
  EXPECT_EQ(*at(944), 0u);   // fewer than 64 bytes left: a gap
  // A tail outside the ring yields 0, not an error.
  EXPECT_EQ(*at(5000), 0u);
  auto writing = at(600);
  ASSERT_FALSE(writing.ok());
  EXPECT_EQ(writing.error().message(), "invalid tail frame state");
  // No frame was stored at 300, so the magic check is what stops a walk that has lost the frame
  // boundaries.
  auto garbage = at(300);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "bad frame magic");
}

}  // namespace
}  // namespace qrl
