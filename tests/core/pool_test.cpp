/*
 * Pins down how a pool file is created, opened and moved, and which error each failure yields. The
 * create tests check the layout arithmetic and then the refusals, including what is left on disk
 * afterwards. The open tests prepare files by hand or damage good ones, then look at the error's
 * kind, message, path and source, since these differ from case to case. Raw file access and
 * appends come from the shared test helpers, and each test works in its own scratch directory.
 */
#include "core/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/eof_cause.h"
#include "core/pool_test_support.h"
#include "support/os_error.h"

namespace qrl {
namespace {

using testing::TempDir;

// The rows fit a default of file_size / 256 slots, limited so that the ring keeps at least 1024
// bytes and the index at most 65536 slots. For 5136 bytes the ring limit decides: 5136 - 4096 -
// 1024 leaves 16 bytes, one slot. For 33554432 bytes the quotient is 131072, so the upper limit
// decides.
TEST(PoolCreateTest, DefaultIndexCapacities) {
  struct Case {
    uint64_t file_size;
    uint32_t capacity;
    uint64_t ring_offset;
    uint64_t ring_size;
  };
  const Case cases[] = {
      {5120, 0, 4096, 1024},           {5136, 1, 4112, 1024},
      {8192, 32, 4608, 3584},          {65536, 256, 8192, 57344},
      {1048576, 4096, 69632, 978944},  {16777216, 65536, 1052672, 16777216 - 1052672},
      {33554432, 65536, 1052672, 33554432 - 1052672},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file(std::to_string(c.file_size));
    // nullopt asks for the default capacity; an explicit 0 means no index, as the next test shows.
    auto pool = Pool::create(path, PoolOptions{c.file_size, std::nullopt});
    ASSERT_TRUE(pool.ok()) << c.file_size;
    const PoolHeader& h = pool->cached_header();
    EXPECT_EQ(h.index_capacity, c.capacity) << c.file_size;
    EXPECT_EQ(h.ring_offset, c.ring_offset) << c.file_size;
    EXPECT_EQ(h.ring_size, c.ring_size) << c.file_size;
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(pool->mapped_bytes().size(), c.file_size);
    EXPECT_EQ(pool->path(), path);
    // What create laid out is exactly what open reads back.
    auto reopened = Pool::open(path);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message().value_or("");
    EXPECT_EQ(reopened->cached_header(), h);
  }
}

TEST(PoolCreateTest, ExplicitZeroCapacityHasNoIndex) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 8192, 0);
  EXPECT_EQ(pool.cached_header().index_capacity, 0u);
  EXPECT_EQ(pool.cached_header().ring_offset, 4096u);
  EXPECT_EQ(pool.cached_header().ring_size, 4096u);
}

// The file is created and sized before the layout is checked, so a refused size still leaves 4096
// zero bytes behind. A caller that retries with the same path would then meet an existing file.
TEST(PoolCreateTest, TooSmallIsUsageAndLeavesTheSizedFile) {
  TempDir dir;
  std::string path = dir.file("small");
  auto pool = Pool::create(path, PoolOptions{4096, std::nullopt});
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(pool.error().message(), "file_size must exceed header and index size");
  EXPECT_FALSE(pool.error().path().has_value());
  EXPECT_EQ(pool.error().source(), nullptr);
  EXPECT_EQ(testing::read_file(path), std::vector<uint8_t>(4096, 0));
  // An explicit capacity can make even a large file too small.
  auto big_index = Pool::create(dir.file("idx"), PoolOptions{8192, 256});
  // 256 slots of 16 bytes take 4096 bytes, which with the header uses up all 8192 and leaves
  // nothing for a ring.
  ASSERT_FALSE(big_index.ok());
  EXPECT_EQ(big_index.error().kind(), ErrorKind::Usage);
}

TEST(PoolCreateTest, MissingDirectoryIsIo) {
  TempDir dir;
  std::string path = dir.file("no/such/dir/p.quorlane");
  auto pool = Pool::create(path, PoolOptions{65536, std::nullopt});
  ASSERT_FALSE(pool.ok());
  // Creating under a missing directory is Io, although the system error is ENOENT; opening a
  // missing file gives NotFound instead.
  EXPECT_EQ(pool.error().kind(), ErrorKind::Io);
  EXPECT_EQ(pool.error().path(), path);
  EXPECT_TRUE(test_support::has_os_error(pool.error(), ENOENT));
}

TEST(PoolCreateTest, NeverReplacesAnExistingFile) {
  TempDir dir;
  std::string path = dir.file("live");
  Pool live = testing::create_pool(path, 65536);
  ASSERT_TRUE(testing::append(live, 10).ok());
  // The snapshot is taken after the append, so the comparison below covers the message as well as
  // the header.
  std::vector<uint8_t> before = testing::read_file(path);

  // The requested size differs from the live file's, so a create that truncated or resized it
  // would show in the bytes.
  auto again = Pool::create(path, PoolOptions{8192, std::nullopt});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  EXPECT_EQ(again.error().path(), path);
  EXPECT_TRUE(test_support::has_os_error(again.error(), EEXIST));

  EXPECT_EQ(testing::read_file(path), before);
  // Reading through the first handle shows that its mapping survived the refused create too.
  auto frame = live.get(1);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->payload.size(), 10u);
}

TEST(PoolOpenTest, Failures) {
  TempDir dir;
  {
    std::string missing = dir.file("missing");
    auto pool = Pool::open(missing);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(pool.error().message(), "not found");
    EXPECT_EQ(pool.error().path(), missing);
  }
  {
    std::string tiny = dir.file("tiny");
    // 100 bytes end before the 4096-byte header does. This error has no message of its own; the
    // reason is carried by its source.
    testing::write_file(tiny, std::vector<uint8_t>(100, 'Q'));
    auto pool = Pool::open(tiny);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().kind(), ErrorKind::Corrupt);
    EXPECT_FALSE(pool.error().message().has_value());
    EXPECT_EQ(pool.error().path(), tiny);
    EXPECT_NE(dynamic_cast<const UnexpectedEofCause*>(pool.error().source()), nullptr);
  }
  {
    std::string grown = dir.file("grown");
    testing::create_pool(grown, 65536);
    // The header still records 65536, so a single extra byte is enough for open to refuse the
    // file.
    ASSERT_EQ(::truncate(grown.c_str(), 65537), 0);
    auto pool = Pool::open(grown);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(pool.error().message(), "invalid file size");
    EXPECT_FALSE(pool.error().path().has_value());
  }
  {
    std::string zeros = dir.file("zeros");
    testing::write_file(zeros, std::vector<uint8_t>(8192, 0));
    auto pool = Pool::open(zeros);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().message(), "bad magic");
  }
  // Root bypasses permission bits, so the open would succeed and the case would fail when run as
  // root.
  if (::geteuid() != 0) {
    std::string locked = dir.file("locked");
    testing::create_pool(locked, 65536);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    auto pool = Pool::open(locked);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().kind(), ErrorKind::Permission);
    EXPECT_EQ(pool.error().path(), locked);
  }
}

// Open checks the header's own fields only. The edited header claims messages 3 to 9 while the
// ring holds no frame, and it is still accepted, so a successful open does not prove that the
// messages can be read.
TEST(PoolOpenTest, AcceptsAnySoundHeaderWithoutLookingAtFrames) {
  TempDir dir;
  std::string path = dir.file("p");
  testing::create_pool(path, 65536);
  std::vector<uint8_t> bytes = testing::read_file(path);
  testing::put_u64(bytes, 88, 3);  // oldest_seq
  testing::put_u64(bytes, 96, 9);  // newest_seq, with no frames in the ring at all
  testing::put_u64(bytes, 64, 800);
  testing::write_file(path, bytes);
  auto pool = Pool::open(path);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->cached_header().oldest_seq, 3u);
  EXPECT_EQ(pool->cached_header().newest_seq, 9u);
}

TEST(PoolTest, MovedPoolKeepsItsResources) {
  TempDir dir;
  Pool a = testing::create_pool(dir.file("p"), 65536);
  Pool b = std::move(a);
  ASSERT_TRUE(testing::append(b, 3).ok());
  Pool c = testing::create_pool(dir.file("q"), 65536);
  // The target already owns pool q, so this covers assignment over a live pool as well as plain
  // move construction. Afterwards c must answer for p, with the message that was appended through
  // b.
  c = std::move(b);
  EXPECT_EQ(c.path(), dir.file("p"));
  EXPECT_TRUE(c.get(1).ok());
}

}  // namespace
}  // namespace qrl
