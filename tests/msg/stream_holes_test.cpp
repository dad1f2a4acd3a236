// A follower that may only read a sparse pool (as builds before commit 79d4e4a made them) covers
// its holes with zero pages; frames an appender then writes into those holes must reach it as
// messages, not as damage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/pool.h"
#include "core/pool_header.h"
#include "msg/stream.h"
#include "support/temp_dir.h"

namespace qrl {
namespace {

constexpr uid_t kNobody = 65534;

Result<uint64_t> append(Pool& pool, size_t len) {
  return pool.append_with_options(std::vector<uint8_t>(len, 'x'), AppendOptions{});
}

TEST(StreamOverHoles, FramesWrittenIntoCoveredHolesAreDelivered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to follow as another user";
  test_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir / "sparse.quorlane";
  constexpr uint64_t kSize = 1 << 20;
  {
    // Three small messages in the ring's first page; everything after it a hole.
    const std::string model = dir / "model";
    auto pool = Pool::create(model, PoolOptions{kSize, std::nullopt});
    ASSERT_TRUE(pool.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append(*pool, 100).ok());
    std::ifstream in(model, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PoolHeader h = *PoolHeader::decode(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    bytes.resize(h.ring_offset + 4096);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSize)), 0);
    ::chmod(path.c_str(), 0644);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= kSize) GTEST_SKIP() << "no holes on this file system";

  int ready[2], appended[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(appended), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(77);
    auto pool = Pool::open(path);
    if (!pool.ok() || pool->writable()) _exit(1);
    auto stream = Stream::open(std::make_shared<Pool>(std::move(*pool)),
                               StreamOptions{.since = 1, .max = 6, .timeout_ms = 20000});
    if (!stream.ok()) _exit(2);
    const auto seq_of = [](const FrameRef& f) -> Result<uint64_t> { return f.seq; };
    for (uint64_t want = 1; want <= 6; ++want) {
      if (want == 4) {
        // The first three read; the next ones are written while this stream holds its covers.
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(appended[0], &c, 1) != 1) _exit(3);
      }
      auto got = stream->next(seq_of);
      if (!got.ok()) _exit(10 + static_cast<int>(want));  // damage reported instead
      if (!got->has_value() || **got != want) _exit(20 + static_cast<int>(want));
    }
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    // Large enough to land past the first page, in what the follower sees as a hole.
    auto writer = Pool::open(path);
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append(*writer, 3000).ok());
  }
  ASSERT_EQ(::write(appended[1], "a", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to uid " << kNobody;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qrl
