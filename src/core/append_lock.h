// The exclusive whole-file lock that serialises appenders, on a duplicate descriptor.
#pragma once

#include <string>

#include "core/result.h"

namespace qrl {

class AppendLock {
 public:
  // Duplicates fd and takes an exclusive flock on it, waiting as long as another holder keeps
  // it. Errors carry `path`.
  static Result<AppendLock> acquire(int fd, const std::string& path);

  AppendLock(AppendLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppendLock& operator=(AppendLock&&) = delete;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  // Unlocks (ignoring failure), then closes the duplicate.
  ~AppendLock();

 private:
  explicit AppendLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qrl
