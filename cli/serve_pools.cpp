#include "serve_pools.h"

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pool_files.h"
#include "failure.h"

namespace qrl::cli {
namespace {

constexpr std::string_view kSuffix = ".quorlane";
// How long one stream of the watcher runs before it looks at the closing flag again.
constexpr uint64_t kWatchSliceMs = 200;
// What the watcher keeps of the newest messages' texts: enough for followers woken together
// to find them there, small next to the pool.
constexpr size_t kRecentMessages = 512;
constexpr size_t kRecentBytes = 1u << 20;
// From this many waiting followers on, their wake-ups are gathered over a short pause: a
// thousand threads woken for every message cost more than the messages themselves.
constexpr int kBatchFrom = 64;
constexpr auto kBatchPause = std::chrono::milliseconds(5);

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds left) {
  timespec ts{static_cast<time_t>(left.count() / 1000000000),
              static_cast<long>(left.count() % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string url_name_of(const std::string& ref) {
  std::string name = ref.substr(ref.rfind('/') == std::string::npos ? 0 : ref.rfind('/') + 1);
  if (ends_with(name, kSuffix) && name.size() > kSuffix.size())
    name.resize(name.size() - kSuffix.size());
  return name;
}

std::optional<std::string> canonical(const std::string& path) {
  char* c = realpath(path.c_str(), nullptr);
  if (c == nullptr) return std::nullopt;
  std::string out(c);
  free(c);
  return out;
}

}  // namespace

unsigned http_status_for(int32_t code, bool opening) {
  switch (code) {
    case QRLN_ERR_USAGE: return 400;
    case QRLN_ERR_NOT_FOUND: return 404;
    case QRLN_ERR_PERMISSION: return 403;
    case QRLN_ERR_BUSY: return 503;
    default: return opening ? 503 : 500;
  }
}

void throw_library_error(qrln_error* err, bool opening) {
  HttpFailure f{500, QRLN_ERR_INTERNAL, "unknown failure"};
  if (err != nullptr) {
    f.code = err->code;
    f.message = err->message != nullptr ? err->message : "";
    f.status = http_status_for(err->code, opening);
    qrln_error_free(err);
  }
  throw f;
}

ServedPool::ServedPool(std::string name, qrln_pool* pool, dev_t dev, ino_t ino)
    : name_(std::move(name)), pool_(pool), dev_(dev), ino_(ino) {
  struct qrln_pool_info i{};
  if (qrln_pool_info(pool_, &i, nullptr) == 0) first_newest_ = i.newest_seq;
}

ServedPool::~ServedPool() {
  closing_.store(true);
  wake_all();
  unannounced_.fetch_add(1);
  futex_wake(unannounced_, 1);
  if (watcher_.joinable()) watcher_.join();
  if (waker_.joinable()) waker_.join();
  qrln_pool_free(pool_);
}

struct qrln_pool_info ServedPool::info() const {
  struct qrln_pool_info i{};
  qrln_error* err = nullptr;
  if (qrln_pool_info(pool_, &i, &err) != 0) throw_library_error(err);
  return i;
}

bool ServedPool::wait_for(uint64_t seq, std::chrono::steady_clock::time_point deadline,
                          const std::atomic<bool>& stop) {
  {
    std::lock_guard<std::mutex> lock(start_mu_);
    if (!watching_) {
      watching_ = true;
      struct qrln_pool_info i{};
      if (qrln_pool_info(pool_, &i, nullptr) == 0) newest_.store(i.newest_seq);
      watcher_ = std::thread([this] { watch(); });
      waker_ = std::thread([this] { batch_wakes(); });
    }
  }
  for (;;) {
    // The word is read before the number: an append between the two changes the word, and the
    // futex then does not sleep.
    const uint32_t seen = generation_.load(std::memory_order_acquire);
    if (newest_.load(std::memory_order_acquire) >= seq) return true;
    if (stop.load() || closing_.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    waiting_.fetch_add(1);
    futex_wait(generation_, seen, deadline - now);
    waiting_.fetch_sub(1);
  }
}

void ServedPool::wake_all() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  futex_wake(generation_, INT_MAX);
}

std::shared_ptr<const std::string> ServedPool::recent(uint64_t seq) const {
  std::shared_lock<std::shared_mutex> lock(recent_mu_);
  auto it = recent_.find(seq);
  return it != recent_.end() ? it->second : nullptr;
}

void ServedPool::publish(uint64_t seq, std::shared_ptr<const std::string> text) {
  if (text) {
    std::unique_lock<std::shared_mutex> lock(recent_mu_);
    recent_bytes_ += text->size();
    recent_[seq] = std::move(text);
    while (!recent_.empty() && (recent_.size() > kRecentMessages || recent_bytes_ > kRecentBytes)) {
      recent_bytes_ -= recent_.begin()->second->size();
      recent_.erase(recent_.begin());
    }
  }
  if (seq > newest_.load()) newest_.store(seq, std::memory_order_release);
  if (waiting_.load() < kBatchFrom) {
    wake_all();
  } else {
    unannounced_.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(unannounced_, 1);
  }
}

void ServedPool::batch_wakes() {
  uint32_t announced = unannounced_.load();
  while (!closing_.load()) {
    if (unannounced_.load() == announced) {
      futex_wait(unannounced_, announced, std::chrono::milliseconds(kWatchSliceMs));
      continue;
    }
    std::this_thread::sleep_for(kBatchPause);  // let the messages of the pause gather
    announced = unannounced_.load();
    wake_all();
  }
}

// Follows the pool with the library's own stream, which is woken by every append, and
// publishes each new message's number and text. One watcher serves every follower of the
// pool, so a thousand followers cost one mapping and one decoding of each message.
void ServedPool::watch() {
  while (!closing_.load()) {
    qrln_stream_options o;
    qrln_stream_options_init(&o);
    o.since_seq = newest_.load() + 1;
    o.has_since = 1;
    o.timeout_ms = kWatchSliceMs;
    o.has_timeout = 1;
    o.lite3 = 1;
    qrln_stream* stream = nullptr;
    bool failed = qrln_stream_open_with_options(pool_, &o, &stream, nullptr) != 0;
    while (!failed && !closing_.load()) {
      qrln_lite3_frame frame{};
      qrln_error* err = nullptr;
      const int32_t rc = qrln_lite3_stream_next(stream, &frame, &err);
      if (rc == 0) break;  // the slice is over
      if (rc == 1) {
        const uint64_t seq = frame.seq;
        qrln_lite3_frame_free(&frame);
        qrln_buf buf{};
        std::shared_ptr<const std::string> text;
        if (qrln_pool_get_json(pool_, seq, &buf, nullptr) == 0) {
          text = std::make_shared<const std::string>(reinterpret_cast<char*>(buf.data), buf.len);
          qrln_buf_free(&buf);
        }
        publish(seq, std::move(text));
      } else if (err != nullptr && err->code == QRLN_ERR_CORRUPT && err->has_seq) {
        publish(err->seq, nullptr);  // a damaged number is still one the followers must pass
      } else {
        failed = true;
      }
      if (err != nullptr) qrln_error_free(err);
    }
    if (stream != nullptr) qrln_stream_free(stream);
    if (failed) {
      // The pool cannot be followed now; try again after a slice.
      const uint32_t seen = generation_.load();
      if (!closing_.load()) futex_wait(generation_, seen, std::chrono::milliseconds(kWatchSliceMs));
    }
  }
}

ServedPools::ServedPools(std::string dir, const std::vector<std::string>& named)
    : dir_(std::move(dir)) {
  for (const std::string& ref : named) {
    check_pool_name(ref);
    named_[url_name_of(ref)] = ref;
  }
  qrln_error* err = nullptr;
  if (qrln_client_new(dir_.c_str(), &client_, &err) != 0) {
    Failure f(err != nullptr ? err->code : QRLN_ERR_INTERNAL,
              err != nullptr && err->message != nullptr ? err->message : "cannot make a client");
    qrln_error_free(err);
    throw f;
  }
}

ServedPools::~ServedPools() {
  open_.clear();
  qrln_client_free(client_);
}

// The file a URL's pool name stands for: the --pool reference when the name is one, else the
// name in the pool directory. Names reach here as one URL path segment, so they hold no "/".
std::string ServedPools::path_of(const std::string& name, bool& named) const {
  if (!named_.empty()) {
    auto it = named_.find(name);
    if (it == named_.end()) throw HttpFailure{404, QRLN_ERR_NOT_FOUND, "pool not served"};
    named = true;
    const std::string& ref = it->second;
    return ref.find('/') != std::string::npos ? ref : dir_ + "/" + ref + std::string(kSuffix);
  }
  named = false;
  try {
    check_pool_name(name);
  } catch (const Failure& f) {
    throw HttpFailure{400, QRLN_ERR_USAGE, f.message()};
  }
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw HttpFailure{400, QRLN_ERR_USAGE, "invalid pool name"};
  return dir_ + "/" + name + std::string(kSuffix);
}

std::shared_ptr<ServedPool> ServedPools::get(const std::string& name) {
  bool named = false;
  const std::string path = path_of(name, named);
  const std::optional<std::string> real = canonical(path);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(name);
    throw HttpFailure{404, QRLN_ERR_NOT_FOUND, "pool not found"};
  }
  if (!named) {
    // A link in the pool directory does not lead the server anywhere else.
    const std::optional<std::string> dir = canonical(dir_);
    if (!dir || real->compare(0, dir->size() + 1, *dir + "/") != 0)
      throw HttpFailure{403, QRLN_ERR_PERMISSION, "the pool file lies outside the pool directory"};
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(name);
  if (it != open_.end() && it->second->same_file(st.st_dev, st.st_ino)) return it->second;
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  // The canonical path: what was checked is what is opened.
  if (qrln_pool_open(client_, real->c_str(), &pool, &err) != 0) throw_library_error(err, true);
  auto served = std::make_shared<ServedPool>(name, pool, st.st_dev, st.st_ino);
  open_[name] = served;
  handed_out_.erase(std::remove_if(handed_out_.begin(), handed_out_.end(),
                                   [](const std::weak_ptr<ServedPool>& w) { return w.expired(); }),
                    handed_out_.end());
  handed_out_.push_back(served);
  return served;
}

std::vector<std::string> ServedPools::names() const {
  std::vector<std::string> out;
  if (!named_.empty()) {
    for (const auto& [name, ref] : named_) out.push_back(name);
    return out;
  }
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return out;  // no pool directory yet: no pools
  while (dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (!ends_with(file, kSuffix) || file.size() == kSuffix.size()) continue;
    std::string name = file.substr(0, file.size() - kSuffix.size());
    if (name.find_first_not_of('.') == std::string::npos) continue;
    out.push_back(std::move(name));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void ServedPools::wake_all() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::weak_ptr<ServedPool>& w : handed_out_) {
    if (std::shared_ptr<ServedPool> pool = w.lock()) pool->wake_all();
  }
}

}  // namespace qrl::cli
