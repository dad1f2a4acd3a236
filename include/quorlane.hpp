// quorlane for C++: move-only RAII types over the C interface of quorlane.h, failures as
// quorlane::Error exceptions. Header-only; needs C++17 and links against libquorlane.
//
//   quorlane::Client client;                          // $HOME/.quorlane/pools
//   quorlane::Pool pool = client.open_pool("orders");
//   std::string json = pool.append_json(R"({"id":7})", {"new"});
//   quorlane::Stream stream = pool.stream(quorlane::StreamOptions{}.since(1).max(10));
//   while (auto message = stream.next()) std::puts(message->c_str());
#ifndef QUORLANE_HPP
#define QUORLANE_HPP

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlane.h"

namespace quorlane {

// The error's kind; the values are those of qrln_error.code.
enum class ErrorCode : int32_t {
  Internal = QRLN_ERR_INTERNAL,
  Usage = QRLN_ERR_USAGE,
  NotFound = QRLN_ERR_NOT_FOUND,
  AlreadyExists = QRLN_ERR_ALREADY_EXISTS,
  Busy = QRLN_ERR_BUSY,
  Permission = QRLN_ERR_PERMISSION,
  Corrupt = QRLN_ERR_CORRUPT,
  Io = QRLN_ERR_IO,
};

// The name of a kind as the library spells it ("NotFound"); "Unknown" for a code it never
// reports.
inline const char* error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::Usage: return "Usage";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::AlreadyExists: return "AlreadyExists";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::Permission: return "Permission";
    case ErrorCode::Corrupt: return "Corrupt";
    case ErrorCode::Io: return "Io";
  }
  return "Unknown";
}

// A failure reported by the library: the contents of one qrln_error record.
class Error : public std::exception {
 public:
  Error(ErrorCode code, std::string message, std::optional<std::string> path = std::nullopt,
        std::optional<uint64_t> seq = std::nullopt, std::optional<uint64_t> offset = std::nullopt)
      : code_(code),
        message_(std::move(message)),
        path_(std::move(path)),
        seq_(seq),
        offset_(offset) {
    what_ = message_.empty() ? error_code_name(code_) : message_;
    if (path_) what_ += ": " + *path_;
  }

  // Takes over a record from the C interface and releases it.
  static Error from_record(qrln_error* record) {
    if (record == nullptr) return Error(ErrorCode::Internal, "failure without an error record");
    std::unique_ptr<qrln_error, void (*)(qrln_error*)> guard(record, qrln_error_free);
    return Error(static_cast<ErrorCode>(record->code),
                 record->message != nullptr ? record->message : "",
                 record->path != nullptr ? std::optional<std::string>(record->path) : std::nullopt,
                 record->has_seq ? std::optional<uint64_t>(record->seq) : std::nullopt,
                 record->has_offset ? std::optional<uint64_t>(record->offset) : std::nullopt);
  }

  ErrorCode code() const noexcept { return code_; }
  // The library's fixed message; empty when the error has none (some I/O failures).
  const std::string& message() const noexcept { return message_; }
  // UTF-8 form of the path the failure concerns.
  const std::optional<std::string>& path() const noexcept { return path_; }
  std::optional<uint64_t> seq() const noexcept { return seq_; }
  std::optional<uint64_t> offset() const noexcept { return offset_; }
  // The message (or the kind's name when there is none), then ": " and the path if any.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<std::string> path_;
  std::optional<uint64_t> seq_;
  std::optional<uint64_t> offset_;
  std::string what_;
};

enum class Durability : uint32_t {
  Fast = QRLN_DURABILITY_FAST,    // return after the commit
  Flush = QRLN_DURABILITY_FLUSH,  // flush the written ranges to storage first
};

// A stored message as its lite3 bytes; owns a copy, independent of the pool.
struct Lite3Frame {
  uint64_t seq = 0;
  uint64_t timestamp_ns = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
};

// Where a stream starts and when it ends; each limit applies only when set.
class StreamOptions {
 public:
  StreamOptions& since(uint64_t seq) {
    since_ = seq;
    return *this;
  }
  StreamOptions& max(uint64_t messages) {
    max_ = messages;
    return *this;
  }
  StreamOptions& timeout(std::chrono::milliseconds life) {
    timeout_ = life.count() < 0 ? 0 : static_cast<uint64_t>(life.count());
    return *this;
  }

  std::optional<uint64_t> since() const { return since_; }
  std::optional<uint64_t> max() const { return max_; }
  std::optional<uint64_t> timeout_ms() const { return timeout_; }

 private:
  std::optional<uint64_t> since_;
  std::optional<uint64_t> max_;
  std::optional<uint64_t> timeout_;
};

namespace detail {

inline void check(int32_t rc, qrln_error* err) {
  if (rc < 0) throw Error::from_record(err);
}

// A C string cannot carry a NUL byte; refuse rather than pass a shortened text.
inline void require_no_nul(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) {
    throw Error(ErrorCode::Usage, std::string(what) + " contains a NUL byte");
  }
}

// Copies a library buffer into a string and releases it.
inline std::string take(qrln_buf& buf) {
  std::string text(reinterpret_cast<const char*>(buf.data), buf.len);
  qrln_buf_free(&buf);
  return text;
}

inline Lite3Frame take(qrln_lite3_frame& frame) {
  Lite3Frame out;
  out.seq = frame.seq;
  out.timestamp_ns = frame.timestamp_ns;
  out.flags = frame.flags;
  if (frame.payload != nullptr && frame.payload_len != 0) {
    out.payload.assign(frame.payload, frame.payload + frame.payload_len);
  }
  qrln_lite3_frame_free(&frame);
  return out;
}

struct BufGuard {
  qrln_buf buf{nullptr, 0};
  ~BufGuard() { qrln_buf_free(&buf); }
};

struct FrameGuard {
  qrln_lite3_frame frame{0, 0, 0, nullptr, 0};
  ~FrameGuard() { qrln_lite3_frame_free(&frame); }
};

}  // namespace detail

// A stream of messages of one pool. Holds its own open file and mapping.
class Stream {
 public:
  // Takes over a handle from qrln_stream_open.
  explicit Stream(qrln_stream* handle) noexcept : handle_(handle, qrln_stream_free) {}

  // The next message's JSON text, waiting for it when none is there yet; nullopt once the
  // stream has ended (its limit reached or its deadline passed).
  std::optional<std::string> next() {
    detail::BufGuard out;
    qrln_error* err = nullptr;
    int32_t rc = qrln_stream_next(handle_.get(), &out.buf, &err);
    detail::check(rc, err);
    if (rc == 0) return std::nullopt;
    return detail::take(out.buf);
  }

  // The next message as its stored lite3 bytes; nullopt once the stream has ended.
  std::optional<Lite3Frame> next_lite3() {
    detail::FrameGuard out;
    qrln_error* err = nullptr;
    int32_t rc = qrln_lite3_stream_next(handle_.get(), &out.frame, &err);
    detail::check(rc, err);
    if (rc == 0) return std::nullopt;
    return detail::take(out.frame);
  }

  qrln_stream* handle() const noexcept { return handle_.get(); }

 private:
  std::unique_ptr<qrln_stream, void (*)(qrln_stream*)> handle_;
};

// One open pool file.
class Pool {
 public:
  // Takes over a handle from qrln_pool_create or qrln_pool_open.
  explicit Pool(qrln_pool* handle) noexcept : handle_(handle, qrln_pool_free) {}

  // Appends `json` (an object) as the message's data and returns the stored message's JSON
  // text: {"data":…,"meta":{"tags":[…]},"seq":N,"time":"…"}.
  std::string append_json(std::string_view json, const std::vector<std::string>& tags = {},
                          Durability durability = Durability::Fast) {
    std::vector<const char*> tag_ptrs;
    tag_ptrs.reserve(tags.size());
    for (const std::string& tag : tags) {
      detail::require_no_nul(tag, "tag");
      tag_ptrs.push_back(tag.c_str());
    }
    detail::BufGuard out;
    qrln_error* err = nullptr;
    // A valid pointer even for empty text, so that the library judges the JSON, not the
    // argument.
    const char* bytes = json.data() != nullptr ? json.data() : "";
    const int32_t rc =
        qrln_pool_append_json(handle_.get(), reinterpret_cast<const uint8_t*>(bytes), json.size(),
                              tag_ptrs.empty() ? nullptr : tag_ptrs.data(), tag_ptrs.size(),
                              static_cast<uint32_t>(durability), &out.buf, &err);
    detail::check(rc, err);
    return detail::take(out.buf);
  }

  // Appends a ready lite3 document with the message layout; returns its sequence number.
  uint64_t append_lite3(const uint8_t* bytes, size_t len,
                        Durability durability = Durability::Fast) {
    static const uint8_t empty = 0;
    uint64_t seq = 0;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_pool_append_lite3(handle_.get(), bytes != nullptr ? bytes : &empty, len,
                                              static_cast<uint32_t>(durability), &seq, &err);
    detail::check(rc, err);
    return seq;
  }
  uint64_t append_lite3(const std::vector<uint8_t>& bytes,
                        Durability durability = Durability::Fast) {
    return append_lite3(bytes.data(), bytes.size(), durability);
  }

  // The message's JSON text.
  std::string get_json(uint64_t seq) const {
    detail::BufGuard out;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_pool_get_json(handle_.get(), seq, &out.buf, &err);
    detail::check(rc, err);
    return detail::take(out.buf);
  }

  // The message's stored lite3 bytes, with its sequence number, time and flags.
  Lite3Frame get_lite3(uint64_t seq) const {
    detail::FrameGuard out;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_pool_get_lite3(handle_.get(), seq, &out.frame, &err);
    detail::check(rc, err);
    return detail::take(out.frame);
  }

  // The number of the oldest message stored at or after the time, or the number the next
  // append will get when every message held is older.
  uint64_t find_time(std::chrono::system_clock::time_point time) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    return find_time_ns(ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count()));
  }
  uint64_t find_time_ns(uint64_t timestamp_ns) const {
    uint64_t seq = 0;
    qrln_error* err = nullptr;
    detail::check(qrln_pool_find_time(handle_.get(), timestamp_ns, &seq, &err), err);
    return seq;
  }

  // A stream over this pool; it stays valid after this Pool is gone.
  Stream stream(const StreamOptions& options = StreamOptions()) const {
    qrln_stream* handle = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_stream_open(handle_.get(), options.since().value_or(0),
                                        options.since().has_value(), options.max().value_or(0),
                                        options.max().has_value(), options.timeout_ms().value_or(0),
                                        options.timeout_ms().has_value(), &handle, &err);
    detail::check(rc, err);
    return Stream(handle);
  }

  qrln_pool* handle() const noexcept { return handle_.get(); }

 private:
  std::unique_ptr<qrln_pool, void (*)(qrln_pool*)> handle_;
};

// The entry point: the pool directory in which pool names resolve. A reference that contains
// "/" is a file path and used as it is.
class Client {
 public:
  // The default pool directory, $HOME/.quorlane/pools.
  Client() : handle_(make(nullptr)) {}
  explicit Client(const std::string& pool_dir) : handle_(make(&pool_dir)) {}

  // Creates a new pool file (size_bytes 0: 1 MiB) and opens it.
  Pool create_pool(const std::string& pool_ref, uint64_t size_bytes = 0) const {
    detail::require_no_nul(pool_ref, "pool_ref");
    qrln_pool* pool = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_pool_create(handle_.get(), pool_ref.c_str(), size_bytes, &pool, &err);
    detail::check(rc, err);
    return Pool(pool);
  }

  Pool open_pool(const std::string& pool_ref) const {
    detail::require_no_nul(pool_ref, "pool_ref");
    qrln_pool* pool = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_pool_open(handle_.get(), pool_ref.c_str(), &pool, &err);
    detail::check(rc, err);
    return Pool(pool);
  }

  qrln_client* handle() const noexcept { return handle_.get(); }

 private:
  using Handle = std::unique_ptr<qrln_client, void (*)(qrln_client*)>;

  static Handle make(const std::string* pool_dir) {
    if (pool_dir != nullptr) detail::require_no_nul(*pool_dir, "pool_dir");
    qrln_client* client = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc =
        qrln_client_new(pool_dir != nullptr ? pool_dir->c_str() : nullptr, &client, &err);
    detail::check(rc, err);
    return Handle(client, qrln_client_free);
  }

  Handle handle_;
};

}  // namespace quorlane

#endif  // QUORLANE_HPP
