// rm: removing pools, the file and its named semaphore.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "colour.h"
#include "commands.h"
#include "core/fd_guard.h"
#include "core/notify.h"
#include "core/pool_format.h"
#include "pool_files.h"
#include "text.h"

namespace qrl::cli {
namespace {

void remove_pool(const Globals& g, const std::string& ref, bool force) {
  check_pool_name(ref);
  const std::string path = resolve_pool_path(g.dir, ref);
  const std::string shown = to_utf8_lossy(path);
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) {
      throw Failure(QRLN_ERR_NOT_FOUND, "no pool file there; quorlane list shows the pools", shown);
    }
    throw Failure(errno_code(err), std::string("cannot open the pool file: ") + std::strerror(err),
                  shown);
  }
  // Only pool files: a path given by mistake must not lose a file of something else.
  char magic[sizeof kPoolMagic] = {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kPoolMagic, sizeof magic) != 0) {
    throw Failure(QRLN_ERR_USAGE, "not a pool file; nothing was removed", shown);
  }
  // The append lock, tried once: held by another process, it is appending (or a doctor is
  // looking) right now. Held by us until the file is gone, no appender starts meanwhile.
  if (!force && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      throw Failure(QRLN_ERR_BUSY,
                    "pool in use: another process holds its append lock right now; try again "
                    "when it is done, or remove it anyway with --force",
                    shown);
    }
    throw Failure(QRLN_ERR_IO, std::string("cannot lock the pool file: ") + std::strerror(err),
                  shown);
  }
  // The semaphore is named after the canonical path, which only exists until the unlink.
  const SemaphoreName semaphore = semaphore_name_for_path(path);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    throw Failure(errno_code(err), std::string("cannot remove the pool file: ") + std::strerror(err),
                  shown);
  }
  // The consumers' state goes with the pool it describes.
  const std::string consumers = path + ".consumers";
  if (::unlink(consumers.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    throw Failure(errno_code(err),
                  std::string("removed the pool file but not its consumers file: ") + std::strerror(err),
                  to_utf8_lossy(consumers));
  }
  // Never posted when nothing was ever appended: then there is none to remove.
  if (::sem_unlink(semaphore.data()) != 0 && errno != ENOENT) {
    const int err = errno;
    throw Failure(errno_code(err),
                  std::string("removed the pool file but not its semaphore ") + semaphore.data() +
                      ": " + std::strerror(err),
                  shown);
  }
}

}  // namespace

int run_rm(const Globals& g, const std::vector<std::string>& pools, bool force) {
  // Like rm(1): every pool is tried, each failure reported, and the status says whether any
  // failed.
  int status = kExitOk;
  for (const std::string& ref : pools) {
    try {
      remove_pool(g, ref, force);
    } catch (const Failure& f) {
      std::fflush(stdout);
      const std::string line = painted_error(error_line(f.code(), f.message(), f.path()));
      std::fprintf(stderr, "%s\n", line.c_str());
      status = std::max(status, f.exit_status());
    }
  }
  return status;
}

}  // namespace qrl::cli
