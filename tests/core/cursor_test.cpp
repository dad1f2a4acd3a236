#include "core/cursor.h"

#include <gtest/gtest.h>

#include "core/pool.h"
#include "core/pool_test_support.h"
#include "core/ring_entry.h"
#include "ring_fixture.h"

namespace qrl {
namespace {

using testing::RingImage;
using testing::TempDir;
using Kind = CursorStep::Kind;

Pool open_image(const TempDir& dir, RingImage& img, const char* name = "img") {
  img.publish();
  std::string path = dir.file(name);
  testing::write_file(path, img.bytes);
  auto pool = Pool::open(path);
  if (!pool.ok()) throw std::runtime_error(pool.error().message().value_or("open failed"));
  return std::move(pool).value();
}

CursorStep step(Cursor& c, const Pool& pool) {
  auto s = c.next(pool);
  if (!s.ok()) throw std::runtime_error(s.error().message().value_or("next failed"));
  return s.value();
}

uint64_t frame_seq(Cursor& c, const Pool& pool) {
  CursorStep s = step(c, pool);
  EXPECT_EQ(s.kind, Kind::Frame);
  return s.is_frame() ? s.frame.seq : 0;
}

TEST(ReadFrameTest, Classifies) {
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(88, 2, 10, FrameState::Writing);
  img.wrap(176);
  uint64_t end = img.frame(240, 3, 10);
  img.ring()[240 + kFrameHeaderSize + 10] = 'X';  // commit marker damaged
  img.frame(912, 4, 16);
  const uint64_t ro = kHeaderSize;
  auto kind = [&](uint64_t off) { return classify_entry(img.bytes, ro, 1000, off).kind; };
  RingEntry first = classify_entry(img.bytes, ro, 1000, 0);
  ASSERT_EQ(first.kind, RingEntry::Kind::Committed);
  EXPECT_EQ(first.frame.seq, 1u);
  EXPECT_EQ(first.frame.timestamp_ns, 1000u);
  EXPECT_EQ(first.frame.payload.size(), 10u);
  EXPECT_EQ(first.frame.payload.data(), img.bytes.data() + ro + kFrameHeaderSize);
  EXPECT_EQ(first.next, 88u);
  EXPECT_EQ(classify_entry(img.bytes, ro, 1000, 912).next, 0u);
  EXPECT_EQ(kind(88), RingEntry::Kind::Uncommitted);
  EXPECT_EQ(kind(176), RingEntry::Kind::Wrap);
  EXPECT_EQ(kind(240), RingEntry::Kind::Invalid);
  EXPECT_EQ(kind(end), RingEntry::Kind::Invalid);   // zeros
  EXPECT_EQ(kind(940), RingEntry::Kind::Invalid);   // fewer than 64 bytes left
  // A ring named past the mapping is never read past it.
  EXPECT_EQ(classify_entry(img.bytes, ro, 1000000, 912 + 1000).kind, RingEntry::Kind::Invalid);
  EXPECT_EQ(classify_entry(img.bytes, UINT64_MAX - 8, 1000, 0).kind, RingEntry::Kind::Invalid);
  // A committed frame longer than what is left of the ring.
  RingImage tight(1000);
  FrameHeader::for_payload(1, 0, 100, FrameState::Committed).store(tight.ring() + 880);
  EXPECT_EQ(classify_entry(tight.bytes, ro, 1000, 880).kind, RingEntry::Kind::Invalid);
}

TEST(CursorTest, EmptyPoolThenFramesInOrder) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  Cursor c;
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  EXPECT_EQ(c.position(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 10).ok());
  for (uint64_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(frame_seq(c, pool), seq);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  EXPECT_EQ(c.position(), pool.cached_header().head_off);
  EXPECT_EQ(c.last_seq(), 3u);
}

TEST(CursorTest, WaitsOnAFrameBeingWritten) {
  TempDir dir;
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(88, 2, 10, FrameState::Writing);
  img.set(176, 0, 88, 1, 2);
  Pool pool = open_image(dir, img);
  Cursor c;
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  EXPECT_EQ(c.position(), 88u);
  testing::writable(pool)[kHeaderSize + 88 + 4] = 2;  // committed
  EXPECT_EQ(frame_seq(c, pool), 2u);
}

TEST(CursorTest, ResetsFromOutsideOrMidEntryToTheOldestFrame) {
  TempDir dir;
  RingImage img(1000);
  uint64_t off = 0;
  for (uint64_t seq = 1; seq <= 5; ++seq) off = img.frame(off, seq, 10);
  img.set(off, 176, 264, 3, 5);  // 1 and 2 evicted
  Pool pool = open_image(dir, img);
  for (Cursor c : {Cursor(88, 1), Cursor(200, 0), Cursor(5000, 4)}) {
    EXPECT_EQ(step(c, pool).kind, Kind::Reset);
    EXPECT_EQ(c.position(), 176u);
    EXPECT_EQ(c.last_seq(), 0u);
    EXPECT_EQ(frame_seq(c, pool), 3u);
  }
}

TEST(CursorTest, ContinuesAtZeroAfterWrapMarkerOrGap) {
  TempDir dir;
  // Frames 1..2 at 600 and 688 followed by a wrap marker at 776; frames 3..4 at 0.
  RingImage marker(1000);
  marker.frame(600, 1, 10);
  marker.frame(688, 2, 10);
  marker.wrap(776);
  marker.frame(0, 3, 10);
  uint64_t head = marker.frame(88, 4, 10);
  marker.set(head, 600, 688, 1, 4);
  // Frame 2 ends at 968: the 32 bytes left are a gap.
  RingImage gap(1000);
  gap.frame(792, 1, 16);
  gap.frame(880, 2, 16);
  gap.frame(0, 3, 10);
  head = gap.frame(88, 4, 10);
  gap.set(head, 792, 880, 1, 4);
  for (RingImage* img : {&marker, &gap}) {
    Pool pool = open_image(dir, *img, img == &marker ? "marker" : "gap");
    Cursor c(pool.cached_header().tail_off, 0);
    for (uint64_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(frame_seq(c, pool), seq);
    EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  }
}

TEST(CursorTest, WrapMarkerAtZeroResetsOnceThenWaits) {
  TempDir dir;
  RingImage img(1000);
  img.wrap(0);
  img.frame(88, 2, 10);
  img.set(176, 0, 88, 1, 2);
  Pool pool = open_image(dir, img);
  Cursor c;
  EXPECT_EQ(step(c, pool).kind, Kind::Reset);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
}

TEST(CursorTest, SameInvalidEntryUnderSameHeaderAnswersPending) {
  TempDir dir;
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(88, 2, 10);
  img.set(400, 0, 88, 1, 3);  // header names a frame 3 at 176, but zeros lie there
  Pool pool = open_image(dir, img);
  Cursor c;
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(frame_seq(c, pool), 2u);
  EXPECT_EQ(step(c, pool).kind, Kind::Reset);
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(frame_seq(c, pool), 2u);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);
  // Once the header changes the entry is judged afresh.
  img.frame(176, 3, 10);
  std::memcpy(testing::writable(pool).data() + kHeaderSize + 176, img.ring() + 176, 88);
  testing::put_u64(testing::writable(pool), header_off::kHeadOff, 264);
  EXPECT_EQ(frame_seq(c, pool), 3u);
}

// An append that empties the ring stores oldest_seq = newest_seq = N first and then writes
// frame N over the retired frames, while tail_off still names the old tail: what a reader
// meets from there is being overwritten, not damaged, however often it looks under that
// header. It waits, and takes N once the tail names it.
// What a stream makes of the cursor's steps: past resets and frames that fail their re-check,
// to the next frame delivered (its number) or to waiting (0); damage halts it (UINT64_MAX).
uint64_t deliver(Cursor& c, const Pool& pool) {
  for (int i = 0; i < 16; ++i) {
    CursorStep s = step(c, pool);
    if (s.kind == Kind::Reset) continue;
    if (s.kind == Kind::Pending) return c.halted_at_damage() ? UINT64_MAX : 0;
    if (pool.recheck(s.frame).ok()) return s.frame.seq;
    c.drop_torn_frame();
  }
  return UINT64_MAX - 1;
}

// An append that empties the ring stores oldest_seq = newest_seq = N first and then writes
// frame N over the retired frames, while tail_off still names the old tail: what a reader
// meets from there is being overwritten, not damaged, however often it looks under that
// header. It waits, and takes N once the tail names it.
TEST(CursorTest, RingBeingEmptiedForTheNewestFrameIsWaitedForNotDamage) {
  TempDir dir;
  RingImage img(1000);
  img.frame(400, 3, 10);
  img.frame(488, 4, 10);
  img.frame(576, 5, 10);
  img.set(664, 400, 488, 3, 5);
  Pool pool = open_image(dir, img);
  // The appender's work so far, in its order, on the mapping (an open would recover the
  // state instead): frame 6 of 600 bytes does not fit before the ring's end, so a wrap marker
  // at the head, the frame at 0, its payload half written over frame 3.
  std::span<uint8_t> bytes = testing::writable(pool);
  testing::put_u64(bytes, header_off::kNewestSeq, 6);
  testing::put_u64(bytes, header_off::kOldestSeq, 6);
  img.wrap(664);
  FrameHeader::for_payload(6, 6000, 528, FrameState::Writing).store(img.ring());
  std::memset(img.ring() + kFrameHeaderSize, 0x66, 450 - kFrameHeaderSize);
  std::memcpy(bytes.data() + kHeaderSize, img.ring(), 1000);

  Cursor fresh;
  Cursor reading(576, 4);  // had read 4, expects 5
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deliver(fresh, pool), 0u) << i;
    EXPECT_EQ(deliver(reading, pool), 0u) << i;
  }

  // Committed, then published: the tail moves to it, then the head past it.
  img.frame(0, 6, 528);
  std::memcpy(bytes.data() + kHeaderSize, img.ring(), 600);
  testing::put_u64(bytes, header_off::kTailOff, 0);
  for (const Cursor& c : {fresh, reading}) {
    Cursor copy = c;
    EXPECT_EQ(deliver(copy, pool), 6u);
  }
  testing::put_u64(bytes, header_off::kHeadOff, 600);
  testing::put_u64(bytes, header_off::kTailNextOff, 600);
  EXPECT_EQ(deliver(fresh, pool), 6u);
  EXPECT_EQ(deliver(reading, pool), 6u);
}

// A cursor that stood still while the ring went round, and stands exactly where the head is
// now: the frame it expects there was published and evicted long ago. It starts over at the
// tail at once, instead of waiting at the head until the next append.
TEST(CursorTest, LappedCursorStandingAtTheHeadStartsOverAtTheTail) {
  TempDir dir;
  RingImage img(1000);
  uint64_t off = 440;
  for (uint64_t seq = 30; seq <= 35; ++seq) off = img.frame(off, seq, 16);  // to 968: a gap
  off = 0;
  for (uint64_t seq = 36; seq <= 39; ++seq) off = img.frame(off, seq, 16);  // to 352
  img.frame(352, 29, 16);  // evicted: what the ring's last turn left in front of the tail
  img.set(352, 440, 528, 30, 39);
  Pool pool = open_image(dir, img);
  for (uint64_t last : {3, 28}) {
    Cursor c(352, last);  // had read `last`, expects the next one at 352
    for (uint64_t seq = 30; seq <= 39; ++seq) EXPECT_EQ(deliver(c, pool), seq) << last;
    EXPECT_EQ(deliver(c, pool), 0u);
  }
  // Expecting exactly the newest, it waits there as before: an appender may be writing it.
  Cursor waiting(352, 39);
  EXPECT_EQ(deliver(waiting, pool), 0u);
}

// Damage is two looks at the same entry under the same header. A reset from outside the live
// region has looked at nothing yet: its first look at the tail, which may catch an appender
// overwriting the frame it has just retired there (under a header loaded a moment before),
// leads to another reset, and only a second look halts.
TEST(CursorTest, ResetFromOutsideNeedsTwoLooksBeforeDamage) {
  TempDir dir;
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(88, 2, 10);
  img.set(176, 0, 88, 1, 2);
  Pool pool = open_image(dir, img);
  std::memset(testing::writable(pool).data() + kHeaderSize, 0x5A, 40);  // the tail frame torn
  for (bool dropped : {true, false}) {
    Cursor c;
    if (dropped) {
      c.drop_torn_frame();
    } else {
      c = Cursor(500, 1);  // outside the live region
    }
    EXPECT_EQ(step(c, pool).kind, Kind::Reset);
    EXPECT_EQ(step(c, pool).kind, Kind::Reset);
    EXPECT_FALSE(c.halted_at_damage());
    EXPECT_EQ(step(c, pool).kind, Kind::Pending);
    EXPECT_TRUE(c.halted_at_damage());
  }
}

TEST(CursorTest, TakesOnlyTheExpectedNumber) {
  TempDir dir;
  RingImage img(1000);
  img.frame(0, 1, 10);
  img.frame(88, 7, 10);  // not 2
  img.set(176, 0, 88, 1, 7);
  Pool pool = open_image(dir, img);
  Cursor c;
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(step(c, pool).kind, Kind::Reset);

  // A committed frame the header does not name yet: wait for the header.
  RingImage ahead(1000);
  ahead.frame(0, 1, 10);
  ahead.frame(88, 3, 10);
  ahead.set(264, 0, 88, 1, 2);
  Pool pool2 = open_image(dir, ahead, "ahead");
  Cursor d;
  EXPECT_EQ(frame_seq(d, pool2), 1u);
  EXPECT_EQ(step(d, pool2).kind, Kind::Pending);
  EXPECT_EQ(d.position(), 88u);
}

TEST(CursorTest, LappedReaderOnEqualFramesContinuesAtTheOldest) {
  TempDir dir;
  // A 1000-byte ring of 88-byte frames: eleven fit, so after laps every frame starts on the
  // same boundaries a lapped reader stands on.
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 1000, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  Cursor c;
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(frame_seq(c, pool), 2u);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(testing::append(pool, 16).ok());
  const PoolHeader& h = pool.cached_header();
  ASSERT_EQ(h.newest_seq, 45u);
  EXPECT_EQ(step(c, pool).kind, Kind::Reset);
  for (uint64_t seq = h.oldest_seq; seq <= 45; ++seq) ASSERT_EQ(frame_seq(c, pool), seq);
  EXPECT_EQ(step(c, pool).kind, Kind::Pending);

  // A new cursor at 0 of the wrapped ring starts over at the tail rather than mid-ring.
  Cursor fresh;
  EXPECT_EQ(step(fresh, pool).kind, Kind::Reset);
  for (uint64_t seq = h.oldest_seq; seq <= 45; ++seq) ASSERT_EQ(frame_seq(fresh, pool), seq);
}

TEST(CursorTest, TornFrameDroppedRepositionsAtTheTail) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 10).ok());
  Cursor c;
  EXPECT_EQ(frame_seq(c, pool), 1u);
  EXPECT_EQ(frame_seq(c, pool), 2u);
  c.drop_torn_frame();
  EXPECT_EQ(step(c, pool).kind, Kind::Reset);
  EXPECT_EQ(frame_seq(c, pool), 1u);
}

TEST(CursorTest, HeaderErrors) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  ASSERT_TRUE(testing::append(pool, 10).ok());
  auto bytes = testing::writable(pool);
  Cursor c;
  testing::put_u64(bytes, header_off::kRingSize, 1u << 30);
  auto past = c.next(pool);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(past.error().message(), "ring exceeds storage bounds");
  testing::put_u64(bytes, header_off::kRingSize, 0);
  auto zero = c.next(pool);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "ring size is zero");
  bytes[0] = 'X';
  auto magic = c.next(pool);
  ASSERT_FALSE(magic.ok());
  EXPECT_EQ(magic.error().message(), "bad magic");
  EXPECT_EQ(c.position(), 0u);
}

}  // namespace
}  // namespace qrl
