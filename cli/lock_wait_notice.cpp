/*
 * Runs one thread per notice that wakes on a timer and looks at atomics set by the appending
 * thread. An append therefore costs a clock reading and three stores, with no lock taken. The
 * mutex and condition variable serve only to end the thread early.
 */
#include "lock_wait_notice.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

namespace qrl::cli {

LockWaitNotice::LockWaitNotice(std::string path, std::chrono::milliseconds patience)
    : path_(std::move(path)), patience_(patience) {
  // Signals stay the main thread's: Ctrl-C must interrupt its read of standard input.
  sigset_t all, previous;
  // A new thread inherits the signal mask, so it is blocked before the start and restored after
  // it.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  watcher_ = std::thread([this] { watch(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LockWaitNotice::~LockWaitNotice() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

void LockWaitNotice::begin() {
  started_ns_.store(steady_ns(), std::memory_order_relaxed);
  // Published after the start time, so a watcher that sees the new number doesn't pair it with an
  // older start.
  generation_.fetch_add(1, std::memory_order_release);
  busy_.store(true, std::memory_order_release);
}

void LockWaitNotice::end() { busy_.store(false, std::memory_order_release); }

void LockWaitNotice::watch() {
  // The default 3 s gives a look every 750 ms, so the notice comes about 3 to 3.75 s into an
  // append.
  const auto tick = std::max(patience_ / 4, std::chrono::milliseconds(1));
  const int64_t patience_ns = std::chrono::nanoseconds(patience_).count();
  uint64_t told = 0;  // the append already named
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, tick, [&] { return stopping_; })) {
    if (!busy_.load(std::memory_order_acquire)) continue;
    const uint64_t watched = generation_.load(std::memory_order_acquire);
    if (watched == told || steady_ns() - started_ns_.load(std::memory_order_relaxed) < patience_ns) {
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
