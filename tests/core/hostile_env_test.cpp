// Full file systems, readers without write access, threads sharing one Pool, and the errors
// that say what went wrong.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/cursor.h"
#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

constexpr uid_t kNobody = 65534;

// A small tmpfs at dir/name, unmounted at the end; skipped where mounting is refused.
class SmallFileSystem {
 public:
  SmallFileSystem(const TempDir& dir, const char* size) : path_(dir / "fs") {
    std::filesystem::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

void expect_io_message(const Error& e, const std::string& message, const std::string& path) {
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(), message);
  EXPECT_EQ(e.path(), path);
}

TEST(FullFileSystem, CreateReservesTheFileOrFailsWithoutLeavingIt) {
  TempDir dir;
  SmallFileSystem fs(dir, "1m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  const std::string big = fs.file("big.quorlane");
  auto refused = Pool::create(big, PoolOptions{8 << 20, std::nullopt});
  ASSERT_FALSE(refused.ok());
  expect_io_message(refused.error(), "no space for a pool of 8388608 bytes", big);
  EXPECT_FALSE(std::filesystem::exists(big));

  // A pool that fits owns its blocks: filling the file system afterwards does not reach it.
  auto pool = Pool::create(fs.file("p.quorlane"), PoolOptions{512 << 10, std::nullopt});
  ASSERT_TRUE(pool.ok());
  {
    FILE* filler = std::fopen(fs.file("filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    std::vector<char> chunk(4096, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const std::vector<uint8_t> payload(60000, 7);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool->append_with_options(payload, AppendOptions{}).ok());
}

// Runs `body` in a child process as the unprivileged user; returns its exit status.
template <class Body>
int as_nobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Older builds made pools sparse. Opening one reserves its blocks; where the file system has
// no room for them, the pool is still read (the holes read as zeros, without the SIGBUS that
// a fault in a hole of a full tmpfs raises), by its owner and by a user who may only read it,
// and an append says why it cannot be made.
TEST(FullFileSystem, ASparsePoolIsReservedOrReadWithoutFaultingInItsHoles) {
  TempDir dir;
  SmallFileSystem fs(dir, "1m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(fs.path().c_str(), 0755);
  // What builds before commit 79d4e4a left: what was written of a pool holding three
  // messages, the rest of the length a hole.
  auto make_sparse = [&](const std::string& path, uint64_t size) {
    const std::string model = dir / "model";
    std::filesystem::remove(model);
    {
      auto pool = Pool::create(model, PoolOptions{size, std::nullopt});
      ASSERT_TRUE(pool.ok());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(*pool, 100).ok());
    }
    std::vector<uint8_t> written = testing::read_file(model);
    const PoolHeader h = *PoolHeader::decode(written);
    written.resize(h.ring_offset + 4096);
    testing::write_file(path, written);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  };
  const std::string fits = fs.file("fits.quorlane");
  make_sparse(fits, 256 << 10);
  {
    auto pool = Pool::open(fits);
    ASSERT_TRUE(pool.ok()) << pool.error().message().value_or("");
    struct stat st;
    ASSERT_EQ(::stat(fits.c_str(), &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{256} << 10);
  }
  const std::string too_big = fs.file("big.quorlane");
  make_sparse(too_big, 4 << 20);
  ::chmod(too_big.c_str(), 0644);
  // Reads every byte of the mapping, the holes too; a SIGBUS ends the child.
  const auto reads_all = [&](bool expect_writable_open) {
    auto pool = Pool::open(too_big);
    if (!pool.ok() || pool->writable()) return 1;
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      if (!pool->get(seq).ok()) return 2;
    }
    if (!pool->info().ok() || pool->get(4).ok()) return 3;
    uint64_t sum = 0;
    for (uint8_t b : pool->mapped_bytes()) sum += b;
    if (sum == 0) return 4;
    auto refused = pool->append_with_options(std::vector<uint8_t>(4, 1), AppendOptions{});
    if (refused.ok()) return 5;
    const Error& e = refused.error();
    if (expect_writable_open) {
      if (e.kind() != ErrorKind::Io ||
          e.message() != "no space for the pool's blocks; it is open for reading only" ||
          e.path() != too_big) {
        return 6;
      }
    } else if (e.kind() != ErrorKind::Permission) {
      return 7;
    }
    return 0;
  };
  const auto in_child = [](auto body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  EXPECT_EQ(in_child([&] { return reads_all(true); }), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(as_nobody([&] { return reads_all(false); }), 0);
  }
}

TEST(ReadOnlyPool, ReadersWithoutWriteAccessReadAndCannotAppend) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir / "p.quorlane";
  {
    Pool pool = testing::create_pool(path, 65536);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 100).ok());
  }
  ::chmod(path.c_str(), 0644);
  const int status = as_nobody([&] {
    auto pool = Pool::open(path);
    if (!pool.ok() || pool->writable()) return 1;
    if (!pool->get(2).ok() || !pool->info().ok()) return 2;
    Cursor cursor;
    int frames = 0;
    for (int i = 0; i < 10; ++i) frames += cursor.next(*pool)->is_frame();
    if (frames != 3) return 3;
    auto refused = pool->append_with_options(std::vector<uint8_t>(4, 1), AppendOptions{});
    if (refused.ok() || refused.error().kind() != ErrorKind::Permission ||
        refused.error().message() != "pool opened read-only" || refused.error().path() != path) {
      return 4;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot switch to uid " << kNobody;
  EXPECT_EQ(status, 0);
  // The owner still opens it read-write.
  auto owner = Pool::open(path);
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE(owner->writable());
}

TEST(ReadOnlyPool, ReadOnlyFileSystem) {
  TempDir dir;
  SmallFileSystem fs(dir, "1m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here (needs root)";
  const std::string path = fs.file("p.quorlane");
  {
    Pool pool = testing::create_pool(path, 65536);
    ASSERT_TRUE(testing::append(pool, 10).ok());
  }
  ASSERT_EQ(::mount(nullptr, fs.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto pool = Pool::open(path);
  ASSERT_TRUE(pool.ok());
  EXPECT_FALSE(pool->writable());
  EXPECT_TRUE(pool->get(1).ok());
  EXPECT_EQ(pool->append_with_options({}, AppendOptions{}).error().kind(), ErrorKind::Permission);
}

TEST(SharedPool, ThreadsAppendingThroughOnePoolTakeTurns) {
  TempDir dir;
  Pool pool = testing::create_pool(dir / "p.quorlane", 8 << 20);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint64_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto seq = testing::append(pool, 16 + (i % 64));
        if (!seq.ok()) return;
        seqs[t].push_back(*seq);
        if (i % 8 == 0) (void)pool.get(*seq);  // reads run alongside
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& s : seqs) {
    ASSERT_EQ(s.size(), size_t{kEach});
    all.insert(s.begin(), s.end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kEach});
  // Every frame intact and in order, as a reader walks them.
  Cursor cursor;
  uint64_t expected = pool.cached_header().oldest_seq;
  for (;;) {
    auto step = cursor.next(pool);
    ASSERT_TRUE(step.ok());
    if (step->is_pending()) break;
    ASSERT_TRUE(step->is_frame());
    ASSERT_EQ(step->frame.seq, expected++);
  }
  EXPECT_EQ(expected, uint64_t{kThreads * kEach} + 1);
}

TEST(PoolErrors, SayWhatWentWrong) {
  TempDir dir;
  const std::string existing = dir / "live";
  Pool live = testing::create_pool(existing, 65536);
  const std::string long_name = dir / (std::string(300, 'n') + ".quorlane");
  const std::string huge = dir / "huge";
  struct Case {
    std::string path;
    uint64_t size;
    const char* message;
  } cases[] = {
      {existing, 65536, "pool file already exists"},
      {dir / "missing/p.quorlane", 65536, "pool directory does not exist"},
      {long_name, 65536, "pool name too long"},
      {huge, uint64_t{1} << 63, "pool size too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto pool = Pool::create(c.path, PoolOptions{c.size, std::nullopt});
    ASSERT_FALSE(pool.ok());
    expect_io_message(pool.error(), c.message, c.path);
  }
  EXPECT_FALSE(std::filesystem::exists(huge));
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    const std::string denied = dir / "denied.quorlane";
    const int status = as_nobody([&] {
      auto pool = Pool::create(denied, PoolOptions{65536, std::nullopt});
      return !pool.ok() && pool.error().kind() == ErrorKind::Io &&
                     pool.error().message() == "permission denied"
                 ? 0
                 : 1;
    });
    if (status != 77) {
      EXPECT_EQ(status, 0);
    }
  }
}

}  // namespace
}  // namespace qrl
