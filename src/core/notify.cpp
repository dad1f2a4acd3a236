// The one-shot SHA256() of OpenSSL 3 fetches a provider implementation and allocates on every
// call; the plain context functions hash on the stack, so an append allocates nothing here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/notify.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qrl {

SemaphoreName semaphore_name_for_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  SemaphoreName name{};
  std::memcpy(name.data(), "/qrln-", 6);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    name[6 + 2 * i] = kHex[digest[i] >> 4];
    name[7 + 2 * i] = kHex[digest[i] & 0xF];
  }
  name[70] = '\0';
  return name;
}

SemaphoreName semaphore_name_for_path(const std::string& path) {
  // Every process naming the file by whatever path must arrive at the same semaphore.
  char canonical[PATH_MAX];
  if (::realpath(path.c_str(), canonical) != nullptr) {
    return semaphore_name_for_bytes(std::string_view(canonical, std::strlen(canonical)));
  }
  return semaphore_name_for_bytes(path);
}

namespace {

// Where glibc keeps the semaphore "/NAME": the file sem.NAME in its shared-memory directory.
constexpr char kSemaphorePrefix[] = "/dev/shm/sem.";

NotifyResult from_errno(int code) {
  if (code == ENOSYS || code == ENOTSUP) return NotifyResult{NotifyResult::Kind::Unsupported, code};
  return NotifyResult{NotifyResult::Kind::OsError, code};
}

NotifyResult refused() { return NotifyResult{NotifyResult::Kind::Refused, 0}; }

// Only a regular file of our own with a semaphore's size may be posted: anything else at the
// name could fault or hang the post (an empty file raises SIGBUS, a FIFO blocks an open, and
// another user's bytes are theirs to make garbage of).
bool may_post(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_size == static_cast<off_t>(sizeof(sem_t));
}

struct Mapped {
  void* sem = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Maps the semaphore file open on fd after checking it on the descriptor itself, so that a file
// swapped in after the caller's lstat is checked, not the one that was there before.
NotifyResult map_checked(int fd, Mapped& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return from_errno(errno);
  if (!may_post(st)) return refused();
  void* p = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return from_errno(errno);
  out = Mapped{p, st.st_dev, st.st_ino};
  return NotifyResult{};
}

NotifyResult open_existing(const char* file, Mapped& out) {
  // O_NOFOLLOW: a symbolic link put at the name is not followed; O_NONBLOCK: nor does a FIFO
  // put there in the meantime hold the open.
  int fd = ::open(file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? refused() : from_errno(errno);
  NotifyResult r = map_checked(fd, out);
  ::close(fd);
  return r;
}

// As sem_open(O_CREAT) makes one: an initialised semaphore written to a new file of mode 0600
// (less the umask), then linked to its name, so that nobody opens it half-written. EEXIST when
// another process made it first.
NotifyResult create(const char* file, Mapped& out, bool& exists) {
  exists = false;
  char tmp[] = "/dev/shm/sem.qrln-new-XXXXXX";
  int fd = ::mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    // No shared-memory directory: named semaphores are not available here.
    if (errno == ENOENT) return NotifyResult{NotifyResult::Kind::Unsupported, ENOENT};
    return from_errno(errno);
  }
  sem_t initial;
  std::memset(&initial, 0, sizeof initial);
  NotifyResult r;
  if (::sem_init(&initial, 1, 0) != 0) {
    r = from_errno(errno);
  } else {
    const char* bytes = reinterpret_cast<const char*>(&initial);
    size_t done = 0;
    while (done < sizeof initial) {
      ssize_t n = ::write(fd, bytes + done, sizeof initial - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r = from_errno(n < 0 ? errno : EIO);
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (r.kind == NotifyResult::Kind::Posted) {
    if (::link(tmp, file) != 0) {
      exists = errno == EEXIST;
      r = from_errno(errno);
    } else {
      r = map_checked(fd, out);
    }
  }
  // The temporary name is ours; the semaphore keeps its own link.
  ::unlink(tmp);
  ::close(fd);
  return r;
}

}  // namespace

Notifier::Notifier(Notifier&& other) noexcept
    : hashed_(std::move(other.hashed_)),
      have_name_(std::exchange(other.have_name_, false)),
      file_(other.file_),
      sem_(std::exchange(other.sem_, nullptr)),
      dev_(other.dev_),
      ino_(other.ino_),
      posts_(other.posts_),
      watch_(std::move(other.watch_)) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    drop_semaphore();
    hashed_ = std::move(other.hashed_);
    have_name_ = std::exchange(other.have_name_, false);
    file_ = other.file_;
    sem_ = std::exchange(other.sem_, nullptr);
    dev_ = other.dev_;
    ino_ = other.ino_;
    posts_ = other.posts_;
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Notifier::~Notifier() { drop_semaphore(); }

void Notifier::drop_semaphore() {
  if (sem_ != nullptr) ::munmap(sem_, sizeof(sem_t));
  sem_ = nullptr;
}

void Notifier::name_for(const std::string& path) {
  char canonical[PATH_MAX];
  std::string_view bytes(path);
  if (::realpath(path.c_str(), canonical) != nullptr) bytes = canonical;
  if (have_name_ && bytes == hashed_) return;
  hashed_.assign(bytes);
  const SemaphoreName name = semaphore_name_for_bytes(bytes);
  static_assert(sizeof kSemaphorePrefix - 1 + 69 + 1 <= sizeof file_);
  std::memcpy(file_.data(), kSemaphorePrefix, sizeof kSemaphorePrefix - 1);
  std::memcpy(file_.data() + sizeof kSemaphorePrefix - 1, name.data() + 1, 70);  // with its NUL
  have_name_ = true;
  drop_semaphore();
}

NotifyResult Notifier::open_semaphore() {
  drop_semaphore();
  // Bounded: each round loses only to another process creating or removing the file.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Mapped m;
    bool exists = false;
    NotifyResult r = create(file_.data(), m, exists);
    if (!exists) {
      if (r.kind != NotifyResult::Kind::Posted) return r;
      sem_ = m.sem;
      dev_ = m.dev;
      ino_ = m.ino;
      return r;
    }
    r = open_existing(file_.data(), m);
    if (r.kind == NotifyResult::Kind::OsError && r.os_error == ENOENT) continue;
    if (r.kind != NotifyResult::Kind::Posted) return r;
    sem_ = m.sem;
    dev_ = m.dev;
    ino_ = m.ino;
    return r;
  }
  return from_errno(EAGAIN);
}

NotifyResult Notifier::post(const std::string& path) {
  if (posts_ < kPostsBeforeWatching) ++posts_;
  if (sem_ != nullptr && watch_.unchanged()) {
    if (::sem_post(static_cast<sem_t*>(sem_)) != 0) return from_errno(errno);
    return NotifyResult{};
  }
  watch_.clear();
  NotifyResult r = look_up_and_post(path);
  if (r.kind == NotifyResult::Kind::Posted && sem_ != nullptr && posts_ >= kPostsBeforeWatching) {
    remember(path);
  }
  return r;
}

// Watches what the last lookup read, then repeats the lookup: a change before the repeat shows
// in its result, a change after it raises a notice that the next post sees.
void Notifier::remember(const std::string& path) {
  if (!watch_.begin()) return;
  char canonical[PATH_MAX];
  struct stat st;
  if (watch_.add_lookup(path, hashed_) && watch_.add_file(file_.data()) &&
      ::realpath(path.c_str(), canonical) != nullptr && hashed_ == canonical &&
      ::lstat(file_.data(), &st) == 0 && may_post(st) && st.st_dev == dev_ && st.st_ino == ino_) {
    watch_.commit();
  } else {
    watch_.clear();
  }
}

NotifyResult Notifier::look_up_and_post(const std::string& path) {
  name_for(path);
  // The one check of the common case: the file at the name now is still the one mapped, and
  // still one that may be posted. The mapping keeps its inode alive, so no other file can
  // carry the same device and inode numbers meanwhile.
  struct stat st;
  if (::lstat(file_.data(), &st) != 0) {
    if (errno != ENOENT) {
      const int code = errno;
      drop_semaphore();
      return from_errno(code);
    }
    drop_semaphore();  // removed by another program: the next one made is the one to post
  } else if (!may_post(st)) {
    drop_semaphore();
    return refused();
  } else if (sem_ != nullptr && (st.st_dev != dev_ || st.st_ino != ino_)) {
    drop_semaphore();
  }
  if (sem_ == nullptr) {
    NotifyResult r = open_semaphore();
    if (r.kind != NotifyResult::Kind::Posted) return r;
  }
  if (::sem_post(static_cast<sem_t*>(sem_)) != 0) return from_errno(errno);
  return NotifyResult{};
}

NotifyResult post_for_path(const std::string& path) {
  Notifier notifier;
  return notifier.post(path);
}

}  // namespace qrl
