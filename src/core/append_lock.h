// The exclusive whole-file lock that serialises appenders, taken on the pool's own descriptor.
#pragma once

#include <string>

#include "core/result.h"

namespace qrl {

class AppendLock {
 public:
  // Takes an exclusive flock on fd, waiting as long as another holder keeps it. The lock belongs
  // to fd's open file description, which every Pool opens for itself, so Pools exclude each
  // other in one process as in several without a descriptor of the lock's own. Errors carry
  // `path`.
  static Result<AppendLock> acquire(int fd, const std::string& path);

  AppendLock(AppendLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppendLock& operator=(AppendLock&&) = delete;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  // Unlocks, ignoring failure; the descriptor stays the pool's.
  ~AppendLock();

 private:
  explicit AppendLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qrl
