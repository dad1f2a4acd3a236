// A notice for appends that wait long on the append lock, naming who holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/lock_holder.h"

namespace qrl::cli {

// Watches the appends of one command: an append that has waited longer than `patience` while
// another process holds the lock makes it print "waiting for the append lock held by process
// N (user U)" to standard error, once per append. The appends only note when they begin and
// end; a thread of its own looks a few times per `patience`, so that an append pays no
// wake-up of that thread (a relay makes tens of thousands a second).
class LockWaitNotice {
 public:
  explicit LockWaitNotice(std::string path,
                          std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~LockWaitNotice();
  LockWaitNotice(const LockWaitNotice&) = delete;
  LockWaitNotice& operator=(const LockWaitNotice&) = delete;

  // Around each append.
  void begin();
  void end();

 private:
  void watch();

  std::string path_;
  std::chrono::milliseconds patience_;
  // Set by begin() in this order, read by the watcher in the reverse one.
  std::atomic<int64_t> started_ns_{0};
  std::atomic<uint64_t> generation_{0};  // counts begin() calls
  std::atomic<bool> busy_{false};
  std::mutex mu_;  // for stopping only
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watcher_;
};

// Calls `append` inside begin()/end() of `notice`.
template <class Fn>
auto with_lock_notice(LockWaitNotice& notice, Fn&& append) {
  struct Scope {
    LockWaitNotice& n;
    ~Scope() { n.end(); }
  } scope{notice};
  notice.begin();
  return append();
}

}  // namespace qrl::cli
