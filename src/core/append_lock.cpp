#include "core/append_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qrl {

Result<AppendLock> AppendLock::acquire(int fd, const std::string& path) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::make(ErrorKind::Io).with_path(path).with_source(OsErrorCause(errno));
  // Blocking request: an appender in another process holds the lock only for one append.
  while (::flock(dup, LOCK_EX) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    ::close(dup);
    ErrorKind kind = ErrorKind::Io;
    if (code == EPERM || code == EACCES) kind = ErrorKind::Permission;
    if (code == EWOULDBLOCK) kind = ErrorKind::Busy;
    return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
  }
  return AppendLock(dup);
}

AppendLock::~AppendLock() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace qrl
