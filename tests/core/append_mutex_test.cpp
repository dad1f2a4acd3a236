// The appenders' lock in the mapping against owners that die holding it: killed while another
// appender waits (and not yet reaped), killed and reaped before anyone comes, and words that
// name a live thread started at another time, a live thread without its record, or the asking
// thread itself; and an appender that takes only the file lock, as older builds do.
#include "core/append_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/pool.h"
#include "core/pool_format.h"
#include "core/pool_test_support.h"
#include "core/shared_bytes.h"

namespace qrl {
namespace {

using testing::TempDir;

class AppendMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::create(path_, PoolOptions{1 << 20, std::nullopt});
    ASSERT_TRUE(pool.ok());
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    header_ = static_cast<uint8_t*>(map);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (header_ != nullptr) ::munmap(header_, kHeaderSize);
  }

  uint32_t word(size_t off) const { return shared::load_acquire_u32(header_ + off); }

  // A child that takes the lock, says so on a pipe and then holds it until killed.
  pid_t start_holder() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const AppendMutex held = AppendMutex::acquire(header_);
      if (::write(ready[1], "h", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    children_.push_back(pid);
    ::close(ready[1]);
    EXPECT_TRUE(readable(ready[0], 10000));
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    return pid;
  }

  // A child that appends once and writes its number on a pipe; returns the pipe's read end.
  int start_appender() {
    int done[2];
    EXPECT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(done[0]);
      auto pool = Pool::open(path_);
      if (!pool.ok()) ::_exit(3);
      auto seq = pool->append_with_options(std::vector<uint8_t>(40, 7), AppendOptions{});
      if (!seq.ok()) ::_exit(4);
      const uint64_t n = *seq;
      ::_exit(::write(done[1], &n, sizeof n) == sizeof n ? 0 : 5);
    }
    children_.push_back(pid);
    ::close(done[1]);
    return done[0];
  }

  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  // Appends here within a time limit, run in a child so that a hang fails instead of blocking.
  uint64_t append_bounded() {
    const int done = start_appender();
    uint64_t n = 0;
    if (readable(done, 10000)) {
      EXPECT_EQ(::read(done, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    }
    ::close(done);
    return n;
  }

  TempDir dir_;
  std::string path_ = dir_ / "p.quorlane";
  uint8_t* header_ = nullptr;
  std::vector<pid_t> children_;
};

TEST_F(AppendMutexTest, OwnerKilledWhileAnotherWaitsIsTakenOverBeforeItIsReaped) {
  const pid_t holder = start_holder();
  const int done = start_appender();
  // The appender has met the held lock once it marks it contended.
  for (int i = 0; i < 100000 && (word(header_off::kAppendLock) & 0x80000000u) == 0; ++i) {
    ASSERT_FALSE(readable(done, 0)) << "appended through a held lock";
    ::sched_yield();
  }
  ASSERT_NE(word(header_off::kAppendLock) & 0x80000000u, 0u);
  EXPECT_EQ(word(header_off::kAppendLock) & 0x7FFFFFFFu, static_cast<uint32_t>(holder));
  EXPECT_EQ(word(header_off::kAppendLockOwner), static_cast<uint32_t>(holder));
  ASSERT_EQ(::kill(holder, SIGKILL), 0);  // a zombie until reaped, below
  ASSERT_TRUE(readable(done, 10000));
  uint64_t n = 0;
  ASSERT_EQ(::read(done, &n, sizeof n), static_cast<ssize_t>(sizeof n));
  ::close(done);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(append_bounded(), 2u);
  // Free again, the owner record cleared.
  EXPECT_EQ(word(header_off::kAppendLock), 0u);
  EXPECT_EQ(word(header_off::kAppendLockOwner), 0u);
}

TEST_F(AppendMutexTest, WordsLeftByOwnersThatAreGoneAreTakenOver) {
  // A killed and reaped owner.
  const pid_t holder = start_holder();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  children_.clear();
  EXPECT_EQ(append_bounded(), 1u);

  // A live holder whose start time is not the one recorded: the id was reused.
  start_holder();
  const uint64_t start = shared::load_acquire_u64(header_ + header_off::kAppendLockStart);
  ASSERT_NE(start, 0u);
  shared::store_release_u64(header_ + header_off::kAppendLockStart, start + 1);
  EXPECT_EQ(append_bounded(), 2u);

  // Words no live appender recorded: a live thread's id without its record (a damaged or
  // planted header), and the contended mark alone.
  start_holder();
  shared::store_release_u32(header_ + header_off::kAppendLockOwner, 0);
  EXPECT_EQ(append_bounded(), 3u);
  shared::store_release_u32(header_ + header_off::kAppendLock, 0x80000000u);
  EXPECT_EQ(append_bounded(), 4u);

  // The asking thread's own id: a dead thread's, since this one does not hold it.
  const uint32_t me = static_cast<uint32_t>(::getpid());
  shared::store_release_u32(header_ + header_off::kAppendLock, me);
  auto pool = Pool::open(path_);
  ASSERT_TRUE(pool.ok());
  auto seq = pool->append_with_options(std::vector<uint8_t>(8, 1), AppendOptions{});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 5u);
}

TEST_F(AppendMutexTest, AnAppenderThatTakesOnlyTheFileLockStillExcludesThisOne) {
  // As an older build appends: the file lock alone, the mapping's words untouched.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const int done = start_appender();
  // The appender holds the mapping's lock once it waits for the file lock.
  for (int i = 0; i < 100000 && word(header_off::kAppendLockOwner) == 0; ++i) ::sched_yield();
  ASSERT_NE(word(header_off::kAppendLockOwner), 0u);
  EXPECT_FALSE(readable(done, 0)) << "appended past another appender's file lock";
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  ::close(fd);
  ASSERT_TRUE(readable(done, 10000));
  uint64_t n = 0;
  ASSERT_EQ(::read(done, &n, sizeof n), static_cast<ssize_t>(sizeof n));
  ::close(done);
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace qrl
