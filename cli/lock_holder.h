// Who holds a pool's append lock, and a notice for appends that wait on it for long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qrl::cli {

struct LockHolder {
  pid_t pid = 0;
  std::string user;  // account name, or the numeric id when it has none
};

// A process other than this one holding a whole-file lock on `path`, as the kernel lists it in
// /proc/locks; absent when none is listed (or /proc is not there).
std::optional<LockHolder> find_lock_holder(const std::string& path);

// "process N (user U)", or "another process" when none is listed.
std::string describe_lock_holder(const std::optional<LockHolder>& holder);

// Watches the appends of one command: an append that has waited longer than `patience` while
// another process holds the lock makes it print "waiting for the append lock held by process
// N (user U)" to standard error, once per append. Anyone who can open a pool file can hold its lock, so the user is told whom
// to ask.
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
