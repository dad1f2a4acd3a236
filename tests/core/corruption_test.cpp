// Damaged pool files: every call returns a value or an Error, and nothing reads or writes
// outside the mapping (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <random>

#include "core/cursor.h"
#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

// A small pool that has wrapped: wrap marker, gap-free frames, a used index.
std::vector<uint8_t> sound_image(const TempDir& dir) {
  std::string path = dir.file("sound");
  {
    // The index takes 8 * 16 = 128 bytes and leaves a 2048-byte ring. The inner scope ends the
    // pool's life before the file is read back.
    Pool pool = testing::create_pool(path, 4096 + 8 * 16 + 2048, 8);
    std::mt19937_64 rng(3);
    // Payloads of 9 to 158 bytes make frames of 88 to 232 bytes. Even 40 of the smallest need 3520
    // bytes, so the ring is sure to wrap.
    for (int i = 0; i < 40; ++i) (void)testing::append(pool, 9 + rng() % 150, i);
  }
  return testing::read_file(path);
}

// Runs every engine operation; only that each returns matters.
void exercise(const std::string& path) {
  auto pool = Pool::open(path);
  if (!pool.ok()) return;
  (void)pool->info();
  auto h = PoolHeader::decode(pool->mapped_bytes());
  // If the header no longer decodes, 50 stands in, which lies past the 40 frames of the sound
  // image.
  uint64_t newest = h.ok() ? h->newest_seq : 50;
  for (uint64_t seq : {uint64_t{0}, uint64_t{1}, newest / 2, newest, newest + 1}) {
    auto frame = pool->get(seq);
    if (frame.ok()) {
      // The volatile sink keeps the compiler from dropping the loop, so each payload byte is
      // really read and a span reaching outside the mapping can be noticed.
      volatile uint8_t sink = 0;
      for (uint8_t b : frame->payload) sink = sink + b;
      (void)pool->recheck(*frame);
    }
  }
  Cursor cursor;
  // A damaged ring might keep yielding frames or resets, so the number of steps is capped.
  for (int i = 0; i < 200; ++i) {
    auto step = cursor.next(*pool);
    if (!step.ok() || step->is_pending()) break;
  }
  (void)testing::append(*pool, 40);
  (void)testing::append(*pool, 700);
  // A second cursor starts from the beginning because the appends above, one of them a 776-byte
  // frame, have moved the ring on.
  Cursor again;
  for (int i = 0; i < 200; ++i) {
    auto step = again.next(*pool);
    if (!step.ok() || step->is_pending()) break;
  }
}

TEST(CorruptionTest, TruncatedFiles) {
  TempDir dir;
  std::vector<uint8_t> image = sound_image(dir);
  // The lengths fall inside the header, on either side of its end at 4096, at the end of the
  // index, and one byte short of the whole file.
  for (size_t len : {size_t{0}, size_t{1}, size_t{103}, size_t{4095}, size_t{4096}, size_t{4097},
                     size_t{4096 + 128}, image.size() / 2, image.size() - 1}) {
    std::string path = dir.file("t" + std::to_string(len));
    testing::write_file(path, std::span(image).first(len));
    auto pool = Pool::open(path);
    EXPECT_FALSE(pool.ok()) << len;
    exercise(path);
  }
}

TEST(CorruptionTest, RandomByteFlips) {
  TempDir dir;
  std::vector<uint8_t> image = sound_image(dir);
  std::mt19937_64 rng(20240611);
  const std::string path = dir.file("flipped");
  int opened = 0;
  for (int round = 0; round < 2500; ++round) {
    // Each round damages a new copy, so flips do not pile up from round to round.
    std::vector<uint8_t> bytes = image;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header fields and frame headers, where a flip changes decisions.
      size_t at;
      // One third of the flips land in the first 104 bytes, one third in the index slots, and the
      // rest anywhere in the file.
      switch (rng() % 3) {
        case 0: at = rng() % 104; break;
        case 1: at = 4096 + rng() % (8 * 16); break;
        default: at = rng() % bytes.size(); break;
      }
      bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    testing::write_file(path, bytes);
    if (Pool::open(path).ok()) ++opened;
    exercise(path);
  }
  // If no damaged image ever opened, the rounds would have tested nothing beyond the checks in
  // open.
  EXPECT_GT(opened, 0);
}

TEST(CorruptionTest, HeaderDamagedAfterOpen) {
  // Readers and the appender decode the mapped header afresh, which open never checked.
  TempDir dir;
  std::vector<uint8_t> image = sound_image(dir);
  const std::string path = dir.file("live");
  std::mt19937_64 rng(11);
  const size_t fields[] = {16, 24, 32, 40, 48, 64, 72, 80, 88, 96};
  for (int round = 0; round < 600; ++round) {
    // Rewriting the file gives each round a sound pool to open, whatever the previous round's
    // damage and append left behind.
    testing::write_file(path, image);
    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok());
    auto bytes = testing::writable(*pool);
    size_t field = fields[rng() % std::size(fields)];
    uint64_t value;
    switch (rng() % 4) {
      case 0: value = rng(); break;
      // Values within 4096 of the maximum make a careless offset plus length overflow.
      case 1: value = UINT64_MAX - rng() % 4096; break;
      case 2: value = rng() % (bytes.size() * 2); break;
      default: value = testing::get_u64(bytes, field) ^ (uint64_t{1} << (rng() % 64)); break;
    }
    // The field at 32 is written as four bytes, so the bytes after it stay as they were.
    if (field == 32) testing::put_u32(bytes, field, static_cast<uint32_t>(value));
    else testing::put_u64(bytes, field, value);
    (void)pool->info();
    // The sound image ends at number 40, so 41 and 42 ask for frames that were not appended.
    for (uint64_t seq = 30; seq <= 42; ++seq) (void)pool->get(seq);
    Cursor cursor;
    for (int i = 0; i < 100; ++i) {
      auto step = cursor.next(*pool);
      if (!step.ok() || step->is_pending()) break;
    }
    (void)testing::append(*pool, 100);
  }
}

}  // namespace
}  // namespace qrl
