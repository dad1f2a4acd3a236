/*
 * Appends frames to real pool files and checks the bytes, header fields and errors that result.
 * The layout tests compare the mapping with offsets worked out by hand from the frame size: 64
 * header bytes, the payload and an 8-byte commit marker, rounded up to a multiple of 8. The later
 * tests share one file between two pools or two processes, where an append has to start from the
 * mapped header and wait for the file lock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/append_lock.h"
#include "core/frame_header.h"
#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::get_u32;
using testing::get_u64;
using testing::TempDir;

TEST(AppendTest, WritesFrameIndexSlotAndHeader) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  // Five payload bytes need 64 + 5 + 8 = 77 bytes, rounded up to 80, so the second frame starts at
  // ring offset 80.
  std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
  for (Durability d : {Durability::Fast, Durability::Flush}) {
    // Both durabilities must succeed; the frame inspected below is the second one, written with
    // Flush.
    auto seq = pool.append_with_options(payload, AppendOptions{123456789, d});
    ASSERT_TRUE(seq.ok()) << seq.error().message().value_or("");
  }
  auto seq = pool.append_with_options({}, AppendOptions{5, Durability::Fast});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 3u);

  auto b = pool.mapped_bytes();
  const uint64_t ring = pool.cached_header().ring_offset;
  // Frame 2 at 80: Committed header, payload, commit marker.
  const uint64_t f = ring + 80;
  EXPECT_EQ(0, std::memcmp(b.data() + f, "FRM1", 4));
  EXPECT_EQ(get_u32(b, f + 4), 2u);
  EXPECT_EQ(get_u32(b, f + 12), 64u);
  EXPECT_EQ(get_u64(b, f + 16), 2u);
  EXPECT_EQ(get_u64(b, f + 24), 123456789u);
  EXPECT_EQ(get_u32(b, f + 32), 5u);
  EXPECT_EQ(get_u32(b, f + 36), ~5u);
  EXPECT_EQ(0, std::memcmp(b.data() + f + kFrameHeaderSize, "hello", 5));
  // 69 is 64 header bytes plus 5 payload bytes: the marker follows the payload directly, and the
  // padding up to 80 comes after it.
  EXPECT_EQ(0, std::memcmp(b.data() + f + 69, "QRLNCMIT", 8));
  // Index slot of 2 (256 slots): seq, then ring offset.
  EXPECT_EQ(get_u64(b, 4096 + 2 * 16), 2u);
  EXPECT_EQ(get_u64(b, 4096 + 2 * 16 + 8), 80u);
  // The empty payload made a 72-byte frame; the header names all three.
  EXPECT_EQ(get_u64(b, header_off::kHeadOff), 80u + 80u + 72u);
  EXPECT_EQ(get_u64(b, header_off::kTailOff), 0u);
  EXPECT_EQ(get_u64(b, header_off::kTailNextOff), 80u);
  EXPECT_EQ(get_u64(b, header_off::kOldestSeq), 1u);
  EXPECT_EQ(get_u64(b, header_off::kNewestSeq), 3u);
  // The cached copy must equal a fresh decode of the mapping, or the pool would report a state the
  // file does not hold.
  EXPECT_EQ(pool.cached_header(), *PoolHeader::decode(b));
}

TEST(AppendTest, WrapMarkerBeforeTheWrappedFrame) {
  TempDir dir;
  // With no index slots the ring begins right after the 4096-byte header and is 1000 bytes long.
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 1000, 0);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(testing::append(pool, 56).ok());  // 7 x 128 = 896
  // Seven frames end at 896 and leave 104 bytes, enough for a 64-byte wrap marker but not for
  // another 128-byte frame, so frame 8 goes to offset 0.
  auto seq = pool.append_with_options(testing::patterned_payload(8, 56), AppendOptions{0, Durability::Flush});
  ASSERT_TRUE(seq.ok());
  auto b = pool.mapped_bytes();
  EXPECT_EQ(0, std::memcmp(b.data() + 4096 + 896, "FRM1", 4));
  EXPECT_EQ(get_u32(b, 4096 + 896 + 4), 3u);  // wrap marker
  EXPECT_EQ(get_u64(b, 4096 + 16), 8u);       // frame 8 at ring offset 0
  const PoolHeader& h = pool.cached_header();
  // Frame 8 covers 0 to 128 and retires frame 1, so the tail moves to frame 2 at 128, whose
  // successor starts at 256.
  EXPECT_EQ(h.head_off, 128u);
  EXPECT_EQ(h.oldest_seq, 2u);
  EXPECT_EQ(h.tail_off, 128u);
  EXPECT_EQ(h.tail_next_off, 256u);
}

TEST(AppendTest, DamagedHeaderWritesNothing) {
  struct Case {
    void (*damage)(std::span<uint8_t>);
    const char* message;
  };
  const Case cases[] = {
      {[](std::span<uint8_t> b) { std::memset(b.data(), 0, 4096); }, "bad magic"},
      {[](std::span<uint8_t> b) { testing::put_u64(b, header_off::kFileSize, 1u << 20); }, "invalid file size"},
      {[](std::span<uint8_t> b) { testing::put_u32(b, header_off::kIndexCapacity, 100000); }, "ring offset mismatch"},
      {[](std::span<uint8_t> b) { testing::put_u64(b, header_off::kIndexOffset, 60000); }, "invalid index offset"},
      {[](std::span<uint8_t> b) { testing::put_u64(b, header_off::kRingSize, 1u << 20); }, "ring exceeds storage bounds"},
      {[](std::span<uint8_t> b) { testing::put_u64(b, header_off::kTailNextOff, 12); }, "header offset not aligned"},
      {[](std::span<uint8_t> b) { testing::put_u64(b, header_off::kOldestSeq, 9); }, "seq bounds inverted"},
  };
  TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    // A new pool for each case keeps one kind of damage from hiding the next.
    Pool pool = testing::create_pool(dir.file(std::to_string(i++)), 65536);
    ASSERT_TRUE(testing::append(pool, 10).ok());
    c.damage(testing::writable(pool));
    // The copy is taken after the damage, so the comparison below catches writes made by the
    // refused append alone.
    std::vector<uint8_t> before(pool.mapped_bytes().begin(), pool.mapped_bytes().end());
    auto seq = testing::append(pool, 10);
    ASSERT_FALSE(seq.ok()) << c.message;
    EXPECT_EQ(seq.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(seq.error().message(), c.message);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pool.mapped_bytes().begin())) << c.message;
  }
}

TEST(AppendTest, PayloadLimits) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 4096 + 100, 0);
  EXPECT_TRUE(testing::append(pool, 24).ok());
  // In a 100-byte ring, 24 payload bytes make a 96-byte frame that fits, while 25 need 97, rounded
  // up to 104. The refused append uses up no number: the next one still gets 2.
  auto big = testing::append(pool, 25);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(big.error().message(), "frame larger than ring");
  // Each append of a ring-sized frame evicts the previous one.
  for (uint64_t want = 2; want <= 5; ++want) EXPECT_EQ(*testing::append(pool, 24), want);
  EXPECT_EQ(pool.cached_header().oldest_seq, 5u);
  EXPECT_TRUE(pool.get(5).ok());
}

TEST(AppendTest, AppendsThroughAnotherPoolObjectContinueTheNumbering) {
  TempDir dir;
  std::string path = dir.file("p");
  Pool a = testing::create_pool(path, 65536);
  Pool b = std::move(Pool::open(path)).value();
  EXPECT_EQ(*testing::append(a, 8), 1u);
  EXPECT_EQ(*testing::append(b, 8), 2u);
  // Pool a last saw number 1 itself, so it gets 3 only by reading the header that b's append
  // changed in the shared file.
  EXPECT_EQ(*testing::append(a, 8), 3u);
  EXPECT_TRUE(b.get(3).ok());
}

TEST(AppendTest, WaitsForALockHeldByAnotherProcess) {
  TempDir dir;
  std::string path = dir.file("p");
  Pool pool = testing::create_pool(path, 65536);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // An flock lock belongs to the open file description. The descriptor inherited from the pool
    // would share the parent's, so the child opens the file itself to conflict with it.
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::usleep(200000);
    ::_exit(0);  // the kernel drops the lock with the process
  }
  char c;
  // The byte arrives only once the child holds the lock, so the append below cannot get in first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto seq = testing::append(pool, 8);  // blocks until the holder is gone, never Busy
  ASSERT_TRUE(seq.ok()) << seq.error().message().value_or("");
  EXPECT_EQ(*seq, 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(AppendTest, PoolsOfOneProcessExcludeEachOtherAndAppendsLeaveNoLock) {
  TempDir dir;
  const std::string path = dir.file("p");
  Pool a = testing::create_pool(path, 65536);
  Pool b = std::move(Pool::open(path)).value();
  ASSERT_TRUE(testing::append(a, 8).ok());
  // Pool b opened the file separately, so its descriptor conflicts with a's even within one
  // process; LOCK_NB makes a held lock show as a failure instead of a wait.
  ASSERT_EQ(::flock(b.fd(), LOCK_EX | LOCK_NB), 0) << "an append left the lock held";
  ASSERT_EQ(::flock(b.fd(), LOCK_UN), 0);
  {
    // The guard holds the lock until the end of this block, after which b can take it.
    auto held = AppendLock::acquire(a.fd(), a.path());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(::flock(b.fd(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_EQ(::flock(b.fd(), LOCK_EX | LOCK_NB), 0);
  ::flock(b.fd(), LOCK_UN);
}

}  // namespace
}  // namespace qrl
