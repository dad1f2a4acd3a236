#include "core/append_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace qrl {

Result<AppendLock> AppendLock::acquire(int fd, const std::string& path) {
  // Blocking request: an appender in another process holds the lock only for one append.
  while (::flock(fd, LOCK_EX) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    const ErrorKind kind = code == EWOULDBLOCK ? ErrorKind::Busy : error_kind_of_errno(code);
    return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
  }
  return AppendLock(fd);
}

AppendLock::~AppendLock() {
  if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
}

}  // namespace qrl
