#include "core/pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/append_lock.h"
#include "core/eof_cause.h"
#include "core/fd_guard.h"
#include "core/file_access.h"
#include "core/hole_cover.h"
#include "core/recovery.h"

namespace qrl {

namespace {

Error os_error(ErrorKind kind, const std::string& path, int code) {
  return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
}

Error io_error(const std::string& path, int code) { return os_error(ErrorKind::Io, path, code); }

Result<size_t> current_length(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_error(path, errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) return io_error(path, EFBIG);
  return static_cast<size_t>(st.st_size);
}

// Users who may read the file but not write it cannot ask appenders to wake them
// (append_wake.h): appends then wake a follower unconditionally.
bool readable_by_non_writers(const struct stat& st) {
  return ((st.st_mode & S_IRGRP) && !(st.st_mode & S_IWGRP)) ||
         ((st.st_mode & S_IROTH) && !(st.st_mode & S_IWOTH));
}

Result<uint8_t*> map_whole(int fd, size_t len, const std::string& path, bool writable = true) {
  void* p = ::mmap(nullptr, len, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_error(path, errno);
  return static_cast<uint8_t*>(p);
}

Status write_all_at_start(int fd, const uint8_t* data, size_t len, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return io_error(path, errno);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(path, errno);
    }
    if (n == 0) return io_error(path, EIO);
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

// The ordinary read of the header that open makes (not through a mapping).
Status read_header_bytes(int fd, std::array<uint8_t, kHeaderSize>& out, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return io_error(path, errno);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(path, errno);
    }
    if (n == 0) {
      return Error::make(ErrorKind::Corrupt).with_path(path).with_source(
          UnexpectedEofCause(out.size(), done));
    }
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

}  // namespace

uint32_t default_index_capacity(uint64_t file_size) {
  if (file_size < 256) return 0;
  uint64_t c = file_size / 256;
  uint64_t by_room = file_size < 5120 ? 0 : (file_size - 5120) / 16;
  if (by_room < c) c = by_room;
  if (c > 65536) c = 65536;
  return static_cast<uint32_t>(c);
}

Pool::Pool(std::string path, int fd, uint8_t* map, size_t map_len, const PoolHeader& header)
    : path_(std::move(path)), fd_(fd), map_(map), map_len_(map_len), header_(header) {}

Pool::Pool(Pool&& other) noexcept
    : path_(std::move(other.path_)),
      writable_(other.writable_),
      wakes_always_(other.wakes_always_),
      no_space_code_(other.no_space_code_),
      covered_(std::move(other.covered_)),
      append_mutex_(std::move(other.append_mutex_)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      header_(other.header_),
      notifier_(std::move(other.notifier_)) {}

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    writable_ = other.writable_;
    wakes_always_ = other.wakes_always_;
    no_space_code_ = other.no_space_code_;
    covered_ = std::move(other.covered_);
    append_mutex_ = std::move(other.append_mutex_);
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    header_ = other.header_;
    notifier_ = std::move(other.notifier_);
  }
  return *this;
}

Pool::~Pool() { release(); }

void Pool::release() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  map_len_ = 0;
  fd_ = -1;
}

namespace {

// What a failed open or create of a pool file means for its user, where a user can act on it.
const char* os_error_message(int code) {
  switch (code) {
    case EEXIST: return "pool file already exists";
    case ENOENT: return "pool directory does not exist";
    case EACCES:
    case EPERM: return "permission denied";
    case ENAMETOOLONG: return "pool name too long";
    case EFBIG: return "pool size too large";
    case EROFS: return "read-only file system";
    default: return nullptr;
  }
}

Error described_io_error(const std::string& path, int code) {
  Error e = io_error(path, code);
  if (const char* message = os_error_message(code)) e = std::move(e).with_message(message);
  return e;
}

Error no_space(const std::string& path, uint64_t size, int code) {
  return Error::make(ErrorKind::Io)
      .with_message("no space for a pool of " + std::to_string(size) + " bytes")
      .with_path(path)
      .with_source(OsErrorCause(code));
}

bool is_out_of_space(int code) { return code == ENOSPC || code == EDQUOT; }

// Gives the file disk blocks for its whole length now: a page of a mapping that has none
// would raise SIGBUS in whichever appender first writes it on a full file system. Returns 0
// or an errno value; file systems that cannot reserve are left as they are.
int reserve_blocks(int fd, uint64_t size) {
  int code;
  do {
    code = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (code == EINTR);
  if (code == EOPNOTSUPP || code == ENOSYS || code == EINVAL) return 0;
  return code;
}

// Holes left by the ftruncate of builds before commit 79d4e4a, or by copying the file sparsely.
bool has_holes(const struct stat& st) {
  return static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<Pool> Pool::create(std::string_view path_view, const PoolOptions& options) {
  std::string path(path_view);
  // Exclusive creation: an existing file may be a live pool mapped by other processes, and
  // truncating it would pull the pages out from under them.
  if (options.mode && *options.mode > kMaxPoolMode) {
    return make_error(ErrorKind::Usage, "mode must be permission bits (at most 0777)");
  }
  // Asked-for access is set before anything is written, on a file nobody else could open
  // meanwhile: a descriptor opened under wider bits would keep its access.
  const bool chosen_access = options.mode || options.group_id;
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, chosen_access ? 0600 : 0666));
  if (fd.get() < 0) return described_io_error(path, errno);

  // The file is ours (O_EXCL): when no pool can be made of it, nothing is left behind.
  if (chosen_access) {
    if (Status set = apply_creation_access(fd.get(), path, options.mode, options.group_id);
        !set.ok()) {
      ::unlink(path.c_str());
      return std::move(set).error();
    }
  }
  if (options.file_size > static_cast<uint64_t>(INT64_MAX)) {
    ::unlink(path.c_str());
    return described_io_error(path, EFBIG);
  }
  if (const int code = reserve_blocks(fd.get(), options.file_size); code != 0) {
    ::unlink(path.c_str());
    if (is_out_of_space(code)) return no_space(path, options.file_size, code);
    return described_io_error(path, code);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(options.file_size)) != 0) return io_error(path, errno);

  uint32_t capacity = options.index_capacity ? *options.index_capacity
                                             : default_index_capacity(options.file_size);
  uint64_t ring_offset = kIndexOffset + uint64_t{capacity} * kIndexEntrySize;
  if (options.file_size <= ring_offset) {
    return make_error(ErrorKind::Usage, "file_size must exceed header and index size");
  }

  PoolHeader header;
  header.file_size = options.file_size;
  header.index_offset = kIndexOffset;
  header.index_capacity = capacity;
  header.ring_offset = ring_offset;
  header.ring_size = options.file_size - ring_offset;
  alignas(8) std::array<uint8_t, kHeaderSize> bytes;
  header.encode_new(bytes);
  QRLN_TRY(write_all_at_start(fd.get(), bytes.data(), bytes.size(), path));

  QRLN_TRY_ASSIGN(size_t len, current_length(fd.get(), path));
  QRLN_TRY_ASSIGN(uint8_t* map, map_whole(fd.get(), len, path));
  if (capacity != 0 && ring_offset <= len) {
    shared::fill_zero(map + kIndexOffset, ring_offset - kIndexOffset);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_error(path, errno);
  Pool pool(std::move(path), fd.release(), map, len, header);
  pool.wakes_always_ = readable_by_non_writers(st);
  return pool;
}

Result<Pool> Pool::open(std::string_view path_view) {
  std::string path(path_view);
  bool writable = true;
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // Whoever may only read the pool still reads it: through a read-only mapping.
    const int rw_code = errno;
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) errno = rw_code == EROFS ? errno : rw_code;
    writable = false;
  }
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) {
      return Error::make(ErrorKind::NotFound).with_message("not found").with_path(path).with_source(
          OsErrorCause(code));
    }
    if (error_kind_of_errno(code) == ErrorKind::Permission) {
      return os_error(ErrorKind::Permission, path, code);
    }
    return io_error(path, code);
  }
  QRLN_TRY_ASSIGN(size_t file_len, current_length(fd.get(), path));

  // An appender may be rewriting the header while we read it; a torn read can fail a check
  // that the finished header passes, so a check failure is confirmed by reading again.
  constexpr int kAttempts = 3;
  PoolHeader header;
  Status checked = ok_status();
  for (int attempt = 1;; ++attempt) {
    alignas(8) std::array<uint8_t, kHeaderSize> bytes;
    QRLN_TRY(read_header_bytes(fd.get(), bytes, path));
    QRLN_TRY_ASSIGN(header, PoolHeader::decode(bytes));
    checked = header.validate(file_len);
    if (checked.ok() || attempt == kAttempts) break;
  }
  // A header that fails only in the way an interrupted append explains is recovered below.
  if (!checked.ok() && !header.validate_layout(file_len).ok()) return std::move(checked).error();

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_error(path, errno);
  int no_space_code = 0;
  if (writable && has_holes(st)) {
    if (const int code = reserve_blocks(fd.get(), file_len); code != 0) {
      if (!is_out_of_space(code)) return io_error(path, code);
      // Reading needs no blocks: the pool is read, and appends say why they cannot be made.
      no_space_code = code;
      writable = false;
    }
  }
  QRLN_TRY_ASSIGN(size_t len, current_length(fd.get(), path));
  QRLN_TRY_ASSIGN(uint8_t* map, map_whole(fd.get(), len, path, writable));
  Pool pool(std::move(path), fd.release(), map, len, header);
  pool.writable_ = writable;
  pool.no_space_code_ = no_space_code;
  pool.wakes_always_ = readable_by_non_writers(st);
  // A read of a hole through the mapping could raise SIGBUS on a full file system.
  if (!writable && has_holes(st)) pool.covered_ = cover_holes(pool.fd_, map, len);
  if (!writable) {
    // Nothing can be recovered without writing: a header that needs it fails as it is.
    if (!checked.ok()) return std::move(checked).error();
    return pool;
  }
  if (!checked.ok() || plan_recovery(header, pool.mapped_bytes()).needed()) {
    QRLN_TRY(pool.recover());
    if (!checked.ok()) QRLN_TRY(pool.header_.validate(len));
  }
  return pool;
}

bool Pool::map_filled_holes() {
  // Only read-only Pools cover holes. Streams of one pool handle share its Pool, so their calls
  // take turns; a read-only Pool never appends, so nothing else waits on this mutex.
  if (writable_) return false;
  std::lock_guard<std::mutex> turn(*append_mutex_);
  return !covered_.empty() && uncover_filled(fd_, map_, covered_);
}

Status Pool::recover() {
  if (!writable_) return ok_status();
  std::lock_guard<std::mutex> turn(*append_mutex_);
  QRLN_TRY_ASSIGN(AppendLock lock, AppendLock::acquire(fd_, path_));
  QRLN_TRY_ASSIGN(header_, PoolHeader::decode(mapped_bytes()));
  const RecoveryPlan recovery = plan_recovery(header_, mapped_bytes());
  if (recovery.needed()) {
    apply_recovery(map_, header_, recovery);
    header_ = recovery.header;
  }
  return ok_status();
}

}  // namespace qrl
