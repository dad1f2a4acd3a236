#include "core/change_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace qrl {

namespace {

// Every change that can alter a lookup through a directory or the state of a watched file:
// entries made, removed or renamed, the object's own mode, owner or link count, its size, or
// the object moved or gone. Writes through a mapping raise nothing, so posts cost no event.
constexpr uint32_t kEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

struct Shared {
  // Held for every check, so that a notice one thread takes (the mount table's is consumed by
  // the poll that reports it) is recorded before another thread can decide on its own check.
  std::mutex mu;
  uint64_t epoch = 1;  // changes in a forked child, whose inherited descriptors are the parent's
  int users = 0;
  int inotify = -1;
  int mounts = -1;
  int epoll = -1;
  uint64_t generation = 1;        // advances whenever notices are read
  uint64_t everything_changed = 0;  // generation at which every recording went stale
  uint64_t next_incarnation = 1;
  struct Watch {
    uint64_t incarnation;
    int refs;
  };
  std::unordered_map<int, Watch> watches;
  struct Interest {
    int refs;
    uint64_t changed;  // generation of the last notice for it
  };
  std::map<std::tuple<int, uint64_t, std::string>, Interest, std::less<>> interests;

  void close_all() {
    // Closing an instance that still has watches waits for the kernel to retire them all
    // (milliseconds); removing them one by one first costs microseconds.
    for (const auto& [wd, w] : watches) ::inotify_rm_watch(inotify, wd);
    if (epoll >= 0) ::close(epoll);
    if (mounts >= 0) ::close(mounts);
    if (inotify >= 0) ::close(inotify);
    epoll = mounts = inotify = -1;
    watches.clear();
    interests.clear();
  }

  bool open_all() {
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = inotify >= 0 && mounts >= 0 && epoll >= 0;
    if (ok) {
      epoll_event in{};
      in.events = EPOLLIN;
      in.data.fd = inotify;
      // A mount over a directory of a path changes its lookup without any inotify notice.
      epoll_event mt{};
      mt.events = EPOLLPRI | EPOLLERR;
      mt.data.fd = mounts;
      ok = ::epoll_ctl(epoll, EPOLL_CTL_ADD, inotify, &in) == 0 &&
           ::epoll_ctl(epoll, EPOLL_CTL_ADD, mounts, &mt) == 0;
    }
    if (!ok) close_all();
    return ok;
  }

  void mark(int wd, uint64_t incarnation, std::string_view name, uint64_t gen) {
    auto it = interests.find(std::make_tuple(wd, incarnation, std::string(name)));
    if (it != interests.end()) it->second.changed = gen;
  }

  // Reads every queued notice; called with `ready` from an epoll_wait that reported some.
  void take_notices(const epoll_event* ready, int n) {
    const uint64_t gen = generation + 1;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == mounts) everything_changed = gen;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(inotify, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          everything_changed = gen;
          continue;
        }
        auto w = watches.find(e->wd);
        if (w == watches.end()) continue;
        const uint64_t inc = w->second.incarnation;
        // A named notice concerns that entry only (busy directories such as /tmp raise many);
        // an unnamed one the watched object itself.
        if (e->len != 0) {
          mark(e->wd, inc, std::string_view(e->name, ::strnlen(e->name, e->len)), gen);
        } else {
          mark(e->wd, inc, "", gen);
        }
        // The kernel dropped the watch (object gone, file system unmounted); its number will
        // be handed out again, to another incarnation.
        if (e->mask & IN_IGNORED) watches.erase(w);
      }
    }
    generation = gen;
  }

  void release_interest(const std::tuple<int, uint64_t, std::string>& key) {
    auto it = interests.find(key);
    if (it == interests.end() || --it->second.refs > 0) return;
    interests.erase(it);
    const int wd = std::get<0>(key);
    auto w = watches.find(wd);
    if (w != watches.end() && w->second.incarnation == std::get<1>(key) && --w->second.refs == 0) {
      ::inotify_rm_watch(inotify, wd);
      watches.erase(w);
    }
  }
};

Shared& shared() {
  // Never destroyed: Pools in static storage may outlive any static of this file.
  static Shared* s = [] {
    auto* made = new Shared;
    ::pthread_atfork([] { shared().mu.lock(); }, [] { shared().mu.unlock(); },
                     [] {
                       Shared& c = shared();
                       // The child's copies of the descriptors share the parent's queue of
                       // notices: drop them, and let every watcher of the child start anew.
                       for (int fd : {c.epoll, c.mounts, c.inotify}) {
                         if (fd >= 0) ::close(fd);  // not close_all: the watches are the parent's
                       }
                       c.epoll = c.mounts = c.inotify = -1;
                       c.watches.clear();
                       c.interests.clear();
                       c.users = 0;
                       ++c.epoch;
                       c.mu.unlock();
                     });
    return made;
  }();
  return *s;
}

}  // namespace

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      committed_(std::exchange(other.committed_, false)),
      generation_(other.generation_),
      epoch_(other.epoch_),
      keys_(std::move(other.keys_)) {
  other.keys_.clear();
}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    release();
    active_ = std::exchange(other.active_, false);
    committed_ = std::exchange(other.committed_, false);
    generation_ = other.generation_;
    epoch_ = other.epoch_;
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}

ChangeWatch::~ChangeWatch() { release(); }

void ChangeWatch::release() {
  if (!active_) return;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (epoch_ == s.epoch) {
    for (const Key& k : keys_) s.release_interest(std::make_tuple(k.wd, k.incarnation, k.name));
    if (--s.users == 0) s.close_all();
  }
  keys_.clear();
  active_ = false;
  committed_ = false;
}

void ChangeWatch::clear() {
  committed_ = false;
  if (!active_) return;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (epoch_ == s.epoch) {
    for (const Key& k : keys_) s.release_interest(std::make_tuple(k.wd, k.incarnation, k.name));
  } else {
    active_ = false;  // inherited from the parent: nothing of it is ours to release
  }
  keys_.clear();
}

bool ChangeWatch::begin() {
  clear();
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!active_) {
    if (s.users == 0 && !s.open_all()) return false;
    ++s.users;
    active_ = true;
    epoch_ = s.epoch;
  }
  // Notices read from here on postdate the lookup that is about to be recorded.
  generation_ = s.generation;
  return true;
}

bool ChangeWatch::watch(const char* path, bool directory, std::string_view name) {
  if (!active_) return false;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (epoch_ != s.epoch) return false;
  // Watch and interest are set up under one hold of the lock, so no notice for them can be
  // read and dropped in between.
  const int wd = ::inotify_add_watch(s.inotify, path, kEvents | (directory ? IN_ONLYDIR : 0));
  if (wd < 0) return false;
  const auto emplaced = s.watches.try_emplace(wd, Shared::Watch{s.next_incarnation, 0});
  const auto w = emplaced.first;
  if (emplaced.second) ++s.next_incarnation;
  const uint64_t inc = w->second.incarnation;
  auto add = [&](std::string_view n) {
    auto key = std::make_tuple(wd, inc, std::string(n));
    for (const Key& k : keys_) {
      if (k.wd == wd && k.incarnation == inc && k.name == n) return;
    }
    auto [it, made] = s.interests.try_emplace(key, Shared::Interest{0, 0});
    if (made) ++w->second.refs;
    ++it->second.refs;
    keys_.push_back(Key{wd, inc, std::string(n)});
  };
  add("");
  if (!name.empty()) add(name);
  return true;
}

bool ChangeWatch::add_entry(const std::string& dir, std::string_view name) {
  return watch(dir.c_str(), true, name);
}

bool ChangeWatch::add_file(const char* path) { return watch(path, false, {}); }

void ChangeWatch::commit() { committed_ = active_; }

bool ChangeWatch::unchanged() {
  if (!committed_) return false;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (epoch_ != s.epoch) return false;
  epoll_event ready[2];
  const int n = ::epoll_wait(s.epoll, ready, 2, 0);
  if (n < 0) return false;
  if (n > 0) s.take_notices(ready, n);
  if (s.generation == generation_) return true;
  if (s.everything_changed > generation_) return false;
  for (const Key& k : keys_) {
    auto it = s.interests.find(std::make_tuple(k.wd, k.incarnation, k.name));
    if (it == s.interests.end() || it->second.changed > generation_) return false;
  }
  generation_ = s.generation;
  return true;
}

namespace {

// inotify reports the changes made through this kernel only: a directory that other machines
// (or a user-space file system) can change is looked up at every post instead.
bool local_file_system(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
    case 0x73757245:  // Coda
      return false;
    default:
      return true;
  }
}

}  // namespace

bool ChangeWatch::add_lookup(const std::string& path, std::string_view canonical) {
  if (path.empty() || path[0] != '/') return false;
  std::string resolved = "/";
  std::string pending = path;
  size_t pos = 0;
  int links = 0;
  bool last_was_file = false;
  while (pos < pending.size()) {
    if (pending[pos] == '/') {
      ++pos;
      continue;
    }
    const size_t end = std::min(pending.find('/', pos), pending.size());
    const std::string comp = pending.substr(pos, end - pos);
    pos = end;
    if (comp == ".") continue;
    if (last_was_file) return false;  // a component below a file: realpath fails there
    if (comp == "..") {
      const size_t slash = resolved.rfind('/');
      resolved.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (!local_file_system(resolved) || !add_entry(resolved, comp)) return false;
    std::string next = resolved == "/" ? "/" + comp : resolved + "/" + comp;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return false;
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
      pending = std::string(target, static_cast<size_t>(n)) + "/" + pending.substr(pos);
      pos = 0;
      if (target[0] == '/') resolved = "/";
      continue;
    }
    last_was_file = !S_ISDIR(st.st_mode);
    resolved = std::move(next);
  }
  return resolved == canonical;
}


}  // namespace qrl
