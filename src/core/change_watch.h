// Knows, at the cost of one system call, whether any of the directory entries and files that a
// cached lookup depended on may have changed since the lookup. Built on one inotify instance and
// the mount table's change notice, shared by every watcher of the process (inotify instances
// are few per user) and closed with the last watcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

class ChangeWatch {
 public:
  ChangeWatch() = default;
  ChangeWatch(ChangeWatch&& other) noexcept;
  ChangeWatch& operator=(ChangeWatch&& other) noexcept;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Forgets what was recorded and starts recording a new lookup. False when watching is not
  // available here (no inotify, no descriptors, no watches left): then unchanged() stays false.
  bool begin();
  // The lookup read entry `name` of directory `dir` (a path without symbolic links).
  bool add_entry(const std::string& dir, std::string_view name);
  // The lookup depends on the file at `path` itself (not followed if a link): its link count,
  // owner, mode, size and name.
  bool add_file(const char* path);
  // Records every directory entry that resolving `path` reads, resolving it as realpath does
  // (symbolic links followed, "." dropped, ".." taken from the resolved prefix, which holds no
  // links), and confirms that the resolution gives `canonical`. Each entry is watched before it
  // is read, so a change after the read raises a notice. False for a relative path (it depends
  // on the working directory, which no notice covers) and for a directory on a file system that
  // other machines can change.
  bool add_lookup(const std::string& path, std::string_view canonical);
  // The recording is complete: from now on unchanged() tells whether it still holds.
  void commit();
  void clear();

  // True when nothing recorded can have changed since commit(). Any change made before this call
  // began is seen: the kernel queues its event before the changing call returns.
  bool unchanged();
  bool committed() const { return committed_; }

 private:
  struct Key {
    int wd;
    uint64_t incarnation;  // of the watch descriptor, which the kernel reuses
    std::string name;      // empty for the watched object itself
  };
  bool watch(const char* path, bool directory, std::string_view name);
  void release();

  bool active_ = false;     // holds a reference to the shared instance
  bool committed_ = false;
  uint64_t generation_ = 0;  // of the shared instance, at begin or at the last check
  uint64_t epoch_ = 0;       // of the shared instance this one was set up in
  std::vector<Key> keys_;
};

}  // namespace qrl
