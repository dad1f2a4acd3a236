// The named semaphore posted after every append, for programs that wait on a pool.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "core/change_watch.h"

namespace qrl {

struct NotifyResult {
  // Refused: something lies at the semaphore's name that is not a semaphore this process may
  // post (another owner, not a regular file, wrong size); it is left as it is.
  enum class Kind { Posted, Unsupported, OsError, Refused };
  Kind kind = Kind::Posted;
  int os_error = 0;  // when OsError
};

// "/qrln-" and the 64 lowercase hex digits of the SHA-256 of the path bytes, NUL-terminated.
using SemaphoreName = std::array<char, 71>;

// Name for the canonical form of path (or path itself when it cannot be canonicalised).
SemaphoreName semaphore_name_for_path(const std::string& path);
// Name for exactly these bytes, no canonicalisation.
SemaphoreName semaphore_name_for_bytes(std::string_view bytes);

// Posts the semaphore of a pool path, keeping between calls what lets the next post skip the
// work: the canonical path with its name, the semaphore file mapped, and a watch on every
// directory entry and file those were found through. Every post still lands on the file that a
// fresh lookup of the name from the path would find now; while the watch reports no change
// (one system call) the lookup is known to give what it gave last time. Not watched, so looked
// up at every post: relative paths (the working directory can change without notice), paths
// through network or user-space file systems (changed by others without a local notice), paths
// that do not resolve, and semaphores that are refused. A process that changes its root or its
// effective user between appends is not noticed. One Pool owns one; calls must not overlap.
class Notifier {
 public:
  Notifier() = default;
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Best effort: the semaphore is created when missing; a file at its name that is not one
  // this process made or may post is refused, never changed or removed.
  NotifyResult post(const std::string& path);

  // Setting up a watch costs about as much as a few hundred full lookups (and removing it at
  // least tens of microseconds), so a Notifier watches only once it has posted this often.
  static constexpr uint64_t kPostsBeforeWatching = 256;
  // Whether the last lookup is being watched, so that the next post may skip it.
  bool watching() const { return watch_.committed(); }

 private:
  NotifyResult look_up_and_post(const std::string& path);
  void name_for(const std::string& path);
  NotifyResult open_semaphore();
  void drop_semaphore();
  void remember(const std::string& path);

  // The bytes hashed for the current name: canonical path, or the stored path as a fallback.
  std::string hashed_;
  bool have_name_ = false;
  // "/dev/shm/sem." and the name without its slash.
  std::array<char, 84> file_{};
  void* sem_ = nullptr;  // mapping of the semaphore file, sizeof(sem_t) bytes
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t posts_ = 0;
  // Everything the name and the file at it were found through; while it is unchanged the
  // lookups need not be made again.
  ChangeWatch watch_;
};

// A Notifier for one post: finds, opens and maps everything afresh.
NotifyResult post_for_path(const std::string& path);

}  // namespace qrl
