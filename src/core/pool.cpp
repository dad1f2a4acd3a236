#include "core/pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/eof_cause.h"

namespace qrl {

namespace {

Error os_error(ErrorKind kind, const std::string& path, int code) {
  return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
}

Error io_error(const std::string& path, int code) { return os_error(ErrorKind::Io, path, code); }

// Closes the descriptor unless released: every failure path of create/open closes it.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<size_t> current_length(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_error(path, errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) return io_error(path, EFBIG);
  return static_cast<size_t>(st.st_size);
}

Result<uint8_t*> map_whole(int fd, size_t len, const std::string& path) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      header_(other.header_),
      notifier_(std::move(other.notifier_)) {}

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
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

Result<Pool> Pool::create(std::string_view path_view, const PoolOptions& options) {
  std::string path(path_view);
  // Exclusive creation: an existing file may be a live pool mapped by other processes, and
  // truncating it would pull the pages out from under them.
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return io_error(path, errno);

  if (options.file_size > static_cast<uint64_t>(INT64_MAX)) return io_error(path, EFBIG);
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
    std::memset(map + kIndexOffset, 0, ring_offset - kIndexOffset);
  }
  return Pool(std::move(path), fd.release(), map, len, header);
}

Result<Pool> Pool::open(std::string_view path_view) {
  std::string path(path_view);
  FdGuard fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) {
      return Error::make(ErrorKind::NotFound).with_message("not found").with_path(path).with_source(
          OsErrorCause(code));
    }
    if (code == EACCES || code == EPERM) return os_error(ErrorKind::Permission, path, code);
    return io_error(path, code);
  }
  QRLN_TRY_ASSIGN(size_t file_len, current_length(fd.get(), path));

  // An appender may be rewriting the header while we read it; a torn read can fail a check
  // that the finished header passes, so a check failure is confirmed by reading again.
  constexpr int kAttempts = 3;
  PoolHeader header;
  for (int attempt = 1;; ++attempt) {
    alignas(8) std::array<uint8_t, kHeaderSize> bytes;
    QRLN_TRY(read_header_bytes(fd.get(), bytes, path));
    QRLN_TRY_ASSIGN(header, PoolHeader::decode(bytes));
    Status checked = header.validate(file_len);
    if (checked.ok()) break;
    if (attempt == kAttempts) return std::move(checked).error();
  }

  QRLN_TRY_ASSIGN(size_t len, current_length(fd.get(), path));
  QRLN_TRY_ASSIGN(uint8_t* map, map_whole(fd.get(), len, path));
  return Pool(std::move(path), fd.release(), map, len, header);
}

}  // namespace qrl
