#include "lock_wait_notice.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

namespace qrl::cli {

LockWaitNotice::LockWaitNotice(std::string path, std::chrono::milliseconds patience)
    : path_(std::move(path)), patience_(patience) {
  // Signals stay the main thread's: Ctrl-C must interrupt its read of standard input.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  watcher_ = std::thread([this] { watch(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LockWaitNotice::~LockWaitNotice() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

void LockWaitNotice::begin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    busy_ = true;
  }
  cv_.notify_all();
}

void LockWaitNotice::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void LockWaitNotice::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t told = 0;  // the append already named
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (busy_ && generation_ != told); });
    if (stopping_) return;
    const uint64_t watched = generation_;
    const bool done = cv_.wait_for(lock, patience_, [&] {
      return stopping_ || !busy_ || generation_ != watched;
    });
    if (done) {
      if (stopping_) return;
      continue;
    }
    told = watched;
    lock.unlock();
    // Nobody else listed: the append has the lock and is slow for another reason (a flush).
    if (const std::optional<LockHolder> holder = find_lock_holder(path_)) {
      const std::string line =
          "quorlane: waiting for the append lock held by " + describe_lock_holder(holder) + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
    lock.lock();
  }
}

}  // namespace qrl::cli
