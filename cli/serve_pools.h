// The pools that `quorlane serve` hands out: names from URLs resolved like the command's, one
// shared handle per pool file, and a watcher per followed pool that wakes the waiting streams.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorlane.h"

namespace qrl::cli {

// A failure answered over HTTP: the status and the error's kind (QRLN_ERR_*) and message.
struct HttpFailure {
  unsigned status;
  int32_t code;
  std::string message;
};

// The status an error of the library is answered with; `opening` for failures to open a pool,
// which are passing conditions (503) unless the pool is missing or refused.
unsigned http_status_for(int32_t code, bool opening = false);

// Throws HttpFailure built from the library's error (and releases it).
[[noreturn]] void throw_library_error(qrln_error* err, bool opening = false);

// One pool file being served. Its handle is shared by the request threads (the C interface
// lets reads run in parallel and appends take turns).
class ServedPool {
 public:
  ServedPool(std::string name, qrln_pool* pool, dev_t dev, ino_t ino);
  ~ServedPool();
  ServedPool(const ServedPool&) = delete;
  ServedPool& operator=(const ServedPool&) = delete;

  const std::string& name() const { return name_; }
  qrln_pool* handle() const { return pool_; }
  bool same_file(dev_t dev, ino_t ino) const { return dev == dev_ && ino == ino_; }

  // The pool's information; throws HttpFailure.
  struct qrln_pool_info info() const;
  // The newest number when the server first saw the pool: appends seen since are the
  // difference to the newest number now.
  uint64_t first_newest() const { return first_newest_; }

  // Waits until a message numbered `seq` or later has been appended, `deadline` passes or
  // `stop` is set; true in the first case. The first call starts the watcher.
  bool wait_for(uint64_t seq, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>& stop);
  // Wakes every waiter (they then look at their stop flag).
  void wake_all();
  // The newest number the watcher has seen.
  uint64_t newest_seen() const { return newest_.load(std::memory_order_acquire); }
  // The JSON text of a recent message, when the watcher holds it: a thousand followers then
  // cost one decoding of each message, not a thousand.
  std::shared_ptr<const std::string> recent(uint64_t seq) const;

 private:
  void watch();
  void batch_wakes();
  void publish(uint64_t seq, std::shared_ptr<const std::string> text);

  std::string name_;
  qrln_pool* pool_;
  dev_t dev_;
  ino_t ino_;
  uint64_t first_newest_ = 0;

  std::mutex start_mu_;
  bool watching_ = false;
  std::thread watcher_;
  std::thread waker_;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> newest_{0};  // as far as the watcher has seen
  // Bumped at every number seen; the waiters sleep on it (a futex word), so that a wake-up
  // of a thousand of them does not queue them on one mutex.
  std::atomic<uint32_t> generation_{0};
  std::atomic<int> waiting_{0};
  // Bumped at every number seen while many followers wait; the waker then wakes them once
  // for several messages.
  std::atomic<uint32_t> unannounced_{0};

  mutable std::shared_mutex recent_mu_;
  std::map<uint64_t, std::shared_ptr<const std::string>> recent_;
  size_t recent_bytes_ = 0;
};

class ServedPools {
 public:
  // `named`: the pools given with --pool (names or paths); none means every pool of `dir`.
  // Throws Failure for a name that cannot name a pool.
  ServedPools(std::string dir, const std::vector<std::string>& named);
  ~ServedPools();
  ServedPools(const ServedPools&) = delete;
  ServedPools& operator=(const ServedPools&) = delete;

  // The pool a URL names; throws HttpFailure (400 for a name that cannot name a pool, 403 for
  // a file outside the pool directory, 404, 503).
  std::shared_ptr<ServedPool> get(const std::string& name);
  // The names served now, sorted.
  std::vector<std::string> names() const;
  // Wakes every waiting stream, for shutdown.
  void wake_all();

 private:
  std::string path_of(const std::string& name, bool& named) const;

  std::string dir_;
  std::string canonical_dir_;  // empty while the directory does not exist
  std::map<std::string, std::string> named_;  // URL name -> reference given with --pool
  qrln_client* client_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServedPool>> open_;
  // Every pool handed out, also those replaced since by a new file under the same name, whose
  // followers a shutdown must wake too.
  std::vector<std::weak_ptr<ServedPool>> handed_out_;
};

}  // namespace qrl::cli
