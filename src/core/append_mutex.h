// The appenders' lock in the shared mapping (header words 128..143, pool_format.h): a futex
// mutex that hands the lock to one waiter at a time, where the file lock wakes every queued
// waiter on each unlock. Taken before the file lock, which stays (older builds take only that).
//
// An owner that dies while holding it is replaced: a waiter finds the owner's thread gone, a
// zombie, or its id reused by a thread started at another time, and takes the word over.
// A word naming a live thread that never stored its record (a damaged or planted header) is
// taken over after two timed-out waits. Thread ids are those of the pid namespace: processes of
// different pid namespaces must not append to one pool, as they could not tell whether the
// other's owner is alive.
#pragma once

#include <cstdint>

namespace qrl {

class AppendMutex {
 public:
  // Waits as long as a live owner holds the lock at `header` (the mapping's first byte, 4096
  // bytes of header writable). Never fails: a kernel without futexes makes waiters poll.
  static AppendMutex acquire(uint8_t* header);

  AppendMutex(AppendMutex&& other) noexcept : header_(other.header_) { other.header_ = nullptr; }
  AppendMutex& operator=(AppendMutex&&) = delete;
  AppendMutex(const AppendMutex&) = delete;
  AppendMutex& operator=(const AppendMutex&) = delete;
  // Releases it and wakes one waiter when any waits.
  ~AppendMutex();

 private:
  explicit AppendMutex(uint8_t* header) : header_(header) {}
  uint8_t* header_;
};

}  // namespace qrl
