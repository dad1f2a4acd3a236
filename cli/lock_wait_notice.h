// A notice for appends that wait long on the append lock, naming who holds it.
#pragma once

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
// N (user U)" to standard error, once per append.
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
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // counts begin() calls
  bool busy_ = false;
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
