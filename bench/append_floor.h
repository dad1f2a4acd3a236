// The least one append can cost: the system calls and the copy that every append makes (duplicate
// descriptor, exclusive flock, payload copy into a shared mapping, realpath, SHA-256 of the path,
// semaphore open/post/close, unlock, close) and none of the pool's bookkeeping. Appends are
// reported as a ratio against it, measured in the same run. The engine and the message
// benchmarks share this one floor.
#pragma once

// SHA-256 as the library computes it: the stack-only context functions, which do not
// allocate (the one-shot and EVP calls of OpenSSL 3 fetch an implementation per call).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qrl::bench {

class AppendFloor {
 public:
  AppendFloor() = default;
  AppendFloor(const AppendFloor&) = delete;
  AppendFloor& operator=(const AppendFloor&) = delete;
  ~AppendFloor() { close_all(); }

  // A new file of `size` bytes at `path`, mapped shared and touched once, so that the timed
  // copies land on resident pages as they do in a pool that has been in use.
  bool create(const std::string& path, size_t size) {
    close_all();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return false;
    map_ = static_cast<uint8_t*>(map);
    len_ = size;
    path_ = path;
    std::memset(map_, 0, len_);
    char canonical[PATH_MAX];
    canonical_path(canonical);
    return semaphore_name(canonical, std::strlen(canonical), semaphore_);
  }

  // An existing file made by create, in another process: no touching, as a pool's appender.
  bool open(const std::string& path) {
    close_all();
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size <= 0) return false;
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return false;
    map_ = static_cast<uint8_t*>(map);
    len_ = static_cast<size_t>(size);
    path_ = path;
    return true;
  }

  // One append's worth of work for `n` payload bytes.
  bool append(const uint8_t* payload, size_t n) {
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    if (::flock(dup, LOCK_EX) != 0) {
      ::close(dup);
      return false;
    }
    copy(payload, n);
    bool posted = notify();
    ::flock(dup, LOCK_UN);
    ::close(dup);
    return posted;
  }

  // The parts of append, for a breakdown.
  bool lock_unlock() const {
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    bool locked = ::flock(dup, LOCK_EX) == 0;
    ::flock(dup, LOCK_UN);
    ::close(dup);
    return locked;
  }

  // Frames follow each other like a pool's (header, payload, marker, 8-byte alignment).
  void copy(const uint8_t* payload, size_t n) {
    const size_t frame = (n + 79) & ~size_t{7};
    if (off_ + frame > len_) off_ = 0;
    std::memcpy(map_ + off_ + 64, payload, n);
    off_ += frame;
  }

  bool canonical_path(char (&out)[PATH_MAX]) const {
    if (::realpath(path_.c_str(), out) != nullptr) return true;
    std::strncpy(out, path_.c_str(), PATH_MAX - 1);
    out[PATH_MAX - 1] = '\0';
    return false;
  }

  // "/qrln-" and the hex SHA-256 of `bytes`, NUL-terminated.
  static bool semaphore_name(const char* bytes, size_t n, char (&name)[71]) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes, n) != 1 ||
        SHA256_Final(digest, &ctx) != 1) {
      return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(name, "/qrln-", 6);
    for (unsigned i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
      name[6 + 2 * i] = kHex[digest[i] >> 4];
      name[7 + 2 * i] = kHex[digest[i] & 0xF];
    }
    name[70] = '\0';
    return true;
  }

  static bool post(const char* name) {
    sem_t* sem = ::sem_open(name, O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) return false;
    bool posted = ::sem_post(sem) == 0;
    ::sem_close(sem);
    return posted;
  }

  // Every append derives the name afresh, as the pool does.
  bool notify() const {
    char canonical[PATH_MAX];
    canonical_path(canonical);
    char name[71];
    return semaphore_name(canonical, std::strlen(canonical), name) && post(name);
  }

  const std::string& path() const { return path_; }

 private:
  void close_all() {
    if (map_ != nullptr) ::munmap(map_, len_);
    // A named semaphore outlives its file unless removed; the floor leaves none behind.
    if (semaphore_[0] != '\0') ::sem_unlink(semaphore_);
    if (fd_ >= 0) ::close(fd_);
    semaphore_[0] = '\0';
    map_ = nullptr;
    fd_ = -1;
    len_ = 0;
    off_ = 0;
  }

  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t len_ = 0;
  size_t off_ = 0;
  std::string path_;
  char semaphore_[71] = {};
};

}  // namespace qrl::bench
