// What the notification after an append costs, and what each way of knowing that the semaphore
// or its name has changed would cost: the Notifier a Pool keeps, a fresh one per post, glibc's
// sem_open/sem_post/sem_close, and the system calls each check is made of (realpath and a
// stat of the semaphore file; fstat of kept descriptors of the directories and of the
// semaphore; an empty epoll_wait over an inotify watch). Also the append
// lock, taken on the pool's descriptor and (as before) on a duplicate of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/notify.h"

namespace {

// A pool-like path in a scratch directory of its own, and the semaphore file of its name.
struct Scene {
  Scene() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrln-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/pool.quorlane";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 65536) != 0) std::abort();
    ::close(fd);
    name = qrl::semaphore_name_for_path(path).data();
    file = "/dev/shm/sem." + name.substr(1);
    qrl::Notifier warm;
    if (warm.post(path).kind != qrl::NotifyResult::Kind::Posted) std::abort();
  }
  ~Scene() {
    ::sem_unlink(name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path, name, file;
};

Scene& scene() {
  static Scene s;
  return s;
}

// ---- The notification as a whole --------------------------------------------------------------

// The common case of an append: name and semaphore unchanged since the last post, the lookup
// watched (one epoll_wait).
void BM_NotifierPost(benchmark::State& state) {
  qrl::Notifier notifier;
  for (uint64_t i = 0; i <= qrl::Notifier::kPostsBeforeWatching; ++i) notifier.post(scene().path);
  if (!notifier.watching()) return state.SkipWithError("the lookup is not watched");
  for (auto _ : state) {
    if (notifier.post(scene().path).kind != qrl::NotifyResult::Kind::Posted) {
      return state.SkipWithError("post failed");
    }
  }
}

// A Notifier before it watches: the lookup repeated (realpath, lstat of the semaphore file),
// the mapping kept.
void BM_NotifierPostUnwatched(benchmark::State& state) {
  qrl::Notifier notifier;
  uint64_t posts = 0;
  for (auto _ : state) {
    if (++posts == qrl::Notifier::kPostsBeforeWatching / 2) {
      state.PauseTiming();
      notifier = qrl::Notifier();  // start over before it begins to watch
      posts = 0;
      state.ResumeTiming();
    }
    if (notifier.post(scene().path).kind != qrl::NotifyResult::Kind::Posted) {
      return state.SkipWithError("post failed");
    }
  }
}

// Everything found and mapped afresh: what a post costs after the name or the file changed.
void BM_PostForPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qrl::post_for_path(scene().path));
}

// The way appends notified before: name derived, glibc opens, posts and closes every time.
void BM_SemOpenPostClose(benchmark::State& state) {
  for (auto _ : state) {
    const qrl::SemaphoreName name = qrl::semaphore_name_for_path(scene().path);
    sem_t* sem = ::sem_open(name.data(), O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) return state.SkipWithError("sem_open failed");
    ::sem_post(sem);
    ::sem_close(sem);
  }
}

// ---- Its parts, and the checks that were considered ------------------------------------------

void BM_Realpath(benchmark::State& state) {
  char out[PATH_MAX];
  for (auto _ : state) benchmark::DoNotOptimize(::realpath(scene().path.c_str(), out));
}

void BM_Sha256Name(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qrl::semaphore_name_for_bytes(scene().path));
}

// The check the Notifier makes: the semaphore file by its full name.
void BM_LstatSemaphore(benchmark::State& state) {
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(scene().file.c_str(), &st));
}

// The same relative to a descriptor of /dev/shm that would be kept open.
void BM_FstatatShmDir(benchmark::State& state) {
  int dir = ::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string leaf = scene().file.substr(std::strlen("/dev/shm/"));
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW));
  ::close(dir);
}

// fstat of a kept descriptor of the semaphore (link count and owner): no lookup of the name,
// so it misses a rename over or away from the name.
void BM_FstatKeptSemaphore(benchmark::State& state) {
  int fd = ::open(scene().file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::fstat(fd, &st));
  ::close(fd);
}

// fstat of kept O_PATH descriptors of every directory the path walks through (their change
// times), the check that would stand in for realpath.
void BM_FstatDirectoryChain(benchmark::State& state) {
  std::vector<int> fds;
  std::filesystem::path p = std::filesystem::path(scene().path).parent_path();
  for (;;) {
    fds.push_back(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (p == p.root_path()) break;
    p = p.parent_path();
  }
  struct stat st;
  for (auto _ : state) {
    for (int fd : fds) benchmark::DoNotOptimize(::fstat(fd, &st));
  }
  state.counters["dirs"] = static_cast<double>(fds.size());
  for (int fd : fds) ::close(fd);
}

// A poll of the mount table, which a directory-chain check would also need (a mount over a
// directory changes no change time).
void BM_PollMountTable(benchmark::State& state) {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    pollfd p{fd, POLLPRI, 0};
    benchmark::DoNotOptimize(::poll(&p, 1, 0));
  }
  ::close(fd);
}

// The check of a watched lookup alone: an empty epoll_wait over an inotify instance and the
// mount table.
void BM_EpollWaitEmpty(benchmark::State& state) {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = in;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, in, &ev);
  ::inotify_add_watch(in, scene().dir.c_str(), IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVE);
  epoll_event out[2];
  for (auto _ : state) benchmark::DoNotOptimize(::epoll_wait(ep, out, 2, 0));
  ::close(ep);
  ::close(in);
}

void BM_SemPostMapped(benchmark::State& state) {
  int fd = ::open(scene().file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  void* p = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return state.SkipWithError("no mapping");
  for (auto _ : state) ::sem_post(static_cast<sem_t*>(p));
  ::munmap(p, sizeof(sem_t));
}

// ---- The append lock --------------------------------------------------------------------------

void BM_LockOwnDescriptor(benchmark::State& state) {
  int fd = ::open(scene().path.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    ::flock(fd, LOCK_EX);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

void BM_LockDuplicate(benchmark::State& state) {
  int fd = ::open(scene().path.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ::flock(dup, LOCK_EX);
    ::flock(dup, LOCK_UN);
    ::close(dup);
  }
  ::close(fd);
}

BENCHMARK(BM_NotifierPost)->Name("notifier_post");
BENCHMARK(BM_NotifierPostUnwatched)->Name("notifier_post_unwatched");
BENCHMARK(BM_PostForPath)->Name("post_for_path");
BENCHMARK(BM_SemOpenPostClose)->Name("sem_open_post_close");
BENCHMARK(BM_Realpath)->Name("realpath");
BENCHMARK(BM_Sha256Name)->Name("sha256_name");
BENCHMARK(BM_LstatSemaphore)->Name("lstat_semaphore");
BENCHMARK(BM_FstatatShmDir)->Name("fstatat_shm_dir");
BENCHMARK(BM_FstatKeptSemaphore)->Name("fstat_kept_semaphore");
BENCHMARK(BM_FstatDirectoryChain)->Name("fstat_directory_chain");
BENCHMARK(BM_PollMountTable)->Name("poll_mount_table");
BENCHMARK(BM_EpollWaitEmpty)->Name("epoll_wait_empty");
BENCHMARK(BM_SemPostMapped)->Name("sem_post_mapped");
BENCHMARK(BM_LockOwnDescriptor)->Name("lock_own_descriptor");
BENCHMARK(BM_LockDuplicate)->Name("lock_duplicate");

}  // namespace

BENCHMARK_MAIN();
