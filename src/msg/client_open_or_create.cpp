// Open-or-create: the pool is built under a private name and published with link(2), which
// fails rather than replaces when the name exists. Creating in place would let a racing
// opener see the file between its creation and its header write, and take it for damaged.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/file_access.h"
#include "msg/local_client.h"
#include "core/pool.h"

namespace qrl {
namespace {

// Unique among the threads of this process and, through the pid, among processes.
std::string private_name(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".new";
}

Error link_error(const std::string& path, int code) {
  return Error::make(error_kind_of_errno(code)).with_path(path).with_source(OsErrorCause(code));
}

// Builds the pool under a private name and links it to `path`; true when this call published
// it, false when another file had taken the name first.
Result<bool> publish_new_pool(const std::string& path, const PoolOptions& options) {
  const std::string scratch = private_name(path);
  Status built = [&]() -> Status {
    QRLN_TRY_ASSIGN(Pool pool, Pool::create(scratch, options));
    return ok_status();  // closed here: the published file is opened afresh under its name
  }();
  if (!built.ok()) {
    ::unlink(scratch.c_str());  // a failed create may leave its file behind
    return std::move(built).error();
  }
  const int rc = ::link(scratch.c_str(), path.c_str());
  const int code = errno;
  ::unlink(scratch.c_str());
  if (rc == 0) return true;
  if (code == EEXIST) return false;
  return link_error(path, code);
}

}  // namespace

Result<Pool> LocalClient::open_or_create_pool(const PoolRef& ref,
                                              const PoolOptions& options) const {
  QRLN_TRY_ASSIGN(std::string path, ref.resolve_local_path(pool_dir_));
  Result<Pool> opened = Pool::open(path);
  if (!opened.ok() && opened.error().kind() == ErrorKind::NotFound) {
    QRLN_TRY(publish_new_pool(path, options));
    // Whoever published it, the file under the name is complete now.
    opened = Pool::open(path);
  }
  // A file that another user made under the name first (in a shared directory, say) is not
  // ours to fill: they would read every message. Opening it on purpose is what open is for.
  if (opened.ok()) QRLN_TRY(check_own_file(opened->fd(), path));
  return opened;
}

}  // namespace qrl
