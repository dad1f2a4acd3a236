// quorlane for C++: move-only RAII types over the C interface of quorlane.h, failures as
// quorlane::Error exceptions. Header-only; needs C++17 and links against libquorlane.
//
//   quorlane::Client client;                          // $HOME/.quorlane/pools
//   quorlane::Pool pool = client.open_pool("orders");
//   std::string json = pool.append_json(R"({"id":7})", {"new"});
//   quorlane::Stream stream = pool.stream(quorlane::StreamOptions{}.since(1).max(10));
//   while (auto message = stream.next()) std::puts(message->c_str());
//   for (const std::string& text : pool.stream()) quorlane::Message m = quorlane::Message::parse(text);
#ifndef QUORLANE_HPP
#define QUORLANE_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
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

// A point in time with the nanoseconds the library stores.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// What an append hands back: the new message's number and its JSON text.
struct Appended {
  uint64_t seq = 0;
  std::string json;
};

// A pool's geometry, sequence bounds and use (the fields of qrln_pool_info). The sequence
// numbers and times are absent when the pool is empty.
struct PoolInfo {
  uint64_t file_size = 0;
  uint64_t index_offset = 0;
  uint32_t index_capacity = 0;
  uint64_t index_size_bytes = 0;
  uint64_t ring_offset = 0;
  uint64_t ring_size = 0;
  std::optional<uint64_t> oldest_seq;
  std::optional<uint64_t> newest_seq;
  uint64_t message_count = 0;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t utilization_bp = 0;  // ten-thousandths of the ring in use
  std::optional<TimePoint> oldest_time;
  std::optional<TimePoint> newest_time;
};

// A message read into its parts. `data` is the JSON text of the data object, exactly as the
// library wrote it; `time_text` the RFC 3339 text that `time` was read from.
struct Message {
  uint64_t seq = 0;
  TimePoint time;
  std::string time_text;
  std::vector<std::string> tags;
  std::string data;

  // Reads the library's message text; throws Error (Usage) for any other text.
  static Message parse(std::string_view json);
};

// How a pool is created: its size, and who may use it (mode and group; see
// qrln_pool_create_options).
class CreateOptions {
 public:
  CreateOptions& size(uint64_t bytes) {
    size_ = bytes;
    return *this;
  }
  // Permission bits (at most 0777), set as given.
  CreateOptions& mode(uint32_t bits) {
    mode_ = bits;
    return *this;
  }
  // Group name or decimal id.
  CreateOptions& group(std::string name) {
    group_ = std::move(name);
    return *this;
  }

  uint64_t size() const { return size_; }
  std::optional<uint32_t> mode() const { return mode_; }
  const std::optional<std::string>& group() const { return group_; }

 private:
  uint64_t size_ = 0;
  std::optional<uint32_t> mode_;
  std::optional<std::string> group_;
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
  // Only messages appended after the stream is opened.
  StreamOptions& from_newest(bool only_new = true) {
    from_newest_ = only_new;
    return *this;
  }

  std::optional<uint64_t> since() const { return since_; }
  std::optional<uint64_t> max() const { return max_; }
  std::optional<uint64_t> timeout_ms() const { return timeout_; }
  bool from_newest() const { return from_newest_; }

 private:
  std::optional<uint64_t> since_;
  std::optional<uint64_t> max_;
  std::optional<uint64_t> timeout_;
  bool from_newest_ = false;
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

inline std::optional<uint64_t> nonzero(uint64_t v) {
  return v != 0 ? std::optional<uint64_t>(v) : std::nullopt;
}

inline std::optional<TimePoint> time_of(uint64_t ns) {
  if (ns == 0) return std::nullopt;
  return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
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

inline Message Message::parse(std::string_view json) {
  static const uint8_t empty = 0;
  qrln_message parts{};
  qrln_error* err = nullptr;
  const auto* bytes = json.data() != nullptr ? reinterpret_cast<const uint8_t*>(json.data()) : &empty;
  const int32_t rc = qrln_message_read(bytes, json.size(), &parts, &err);
  detail::check(rc, err);
  std::unique_ptr<qrln_message, void (*)(qrln_message*)> guard(&parts, qrln_message_free);
  const auto text = [](const qrln_buf& buf) {
    return std::string(reinterpret_cast<const char*>(buf.data), buf.len);
  };
  Message m;
  m.seq = parts.seq;
  m.time = TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(parts.timestamp_ns)));
  m.time_text = text(parts.time);
  m.tags.reserve(parts.tags_len);
  for (size_t i = 0; i < parts.tags_len; ++i) m.tags.push_back(text(parts.tags[i]));
  m.data = text(parts.data);
  return m;
}

// A stream of messages of one pool. Shares the pool's open file and mapping and keeps them
// open after the Pool is gone; it reads that file, also when another has taken its path since.
// A damaged stretch of the pool makes one next() throw Error (ErrorCode::Corrupt, seq: the
// first damaged number); the next call goes on after it.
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

  // The next message as its stored lite3 bytes; nullopt once the stream has ended. Copied
  // once, from the mapping straight into the frame; a copy that an appender overwrote while
  // it was made is dropped and the next message read instead.
  std::optional<Lite3Frame> next_lite3() {
    for (;;) {
      qrln_lite3_view view{};
      qrln_error* err = nullptr;
      int32_t rc = qrln_lite3_stream_next_view(handle_.get(), &view, &err);
      detail::check(rc, err);
      if (rc == 0) return std::nullopt;
      Lite3Frame out;
      out.seq = view.seq;
      out.timestamp_ns = view.timestamp_ns;
      out.flags = view.flags;
      out.payload.assign(view.payload, view.payload + view.payload_len);
      rc = qrln_lite3_stream_check(handle_.get(), &view, &err);
      detail::check(rc, err);
      if (rc == 1) return out;
    }
  }

  // The next message read into its parts; nullopt once the stream has ended.
  std::optional<Message> next_message() {
    std::optional<std::string> text = next();
    if (!text) return std::nullopt;
    return Message::parse(*text);
  }

  // A single-pass range over the messages' JSON texts, for range-for:
  //   for (const std::string& message : pool.stream(options)) ...
  // Each step waits like next(); failures are thrown from the step.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = stream_->next();
      if (!current_) stream_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.stream_ == b.stream_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

   private:
    friend class Stream;
    explicit iterator(Stream* stream) : stream_(stream) { ++*this; }
    Stream* stream_ = nullptr;
    std::optional<std::string> current_;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  // Messages evicted before this stream could read them (0 when none).
  uint64_t dropped() const {
    uint64_t count = 0;
    if (qrln_stream_dropped(handle_.get(), &count) != 0) throw Error(ErrorCode::Usage, "stream is null");
    return count;
  }

  qrln_stream* handle() const noexcept { return handle_.get(); }

 private:
  std::unique_ptr<qrln_stream, void (*)(qrln_stream*)> handle_;
};

// How a durable consumer is made; fixed at its creation. Defaults: from the oldest message,
// ack_wait 30 s, unlimited deliveries, 1000 pending, explicit acknowledgement.
class ConsumerOptions {
 public:
  ConsumerOptions() { qrln_consumer_options_init(&c_); }
  ConsumerOptions& start_oldest() { return start(QRLN_START_OLDEST, 0); }
  ConsumerOptions& start_new() { return start(QRLN_START_NEW, 0); }
  ConsumerOptions& start_seq(uint64_t seq) { return start(QRLN_START_SEQ, seq); }
  ConsumerOptions& start_time(std::chrono::system_clock::time_point time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    return start(QRLN_START_TIME, ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count()));
  }
  ConsumerOptions& ack_wait(std::chrono::milliseconds wait) {
    c_.ack_wait_ms = wait.count() < 0 ? 0 : static_cast<uint64_t>(wait.count());
    return *this;
  }
  ConsumerOptions& max_deliver(uint32_t deliveries) {
    c_.max_deliver = deliveries;
    return *this;
  }
  ConsumerOptions& max_ack_pending(uint32_t pending) {
    c_.max_ack_pending = pending;
    return *this;
  }
  // Taking a message acknowledges it (at most once).
  ConsumerOptions& no_ack(bool none = true) {
    c_.ack_policy = none ? QRLN_ACK_NONE : QRLN_ACK_EXPLICIT;
    return *this;
  }
  const qrln_consumer_options& c_options() const { return c_; }

 private:
  ConsumerOptions& start(int32_t kind, uint64_t value) {
    c_.start = kind;
    c_.start_value = value;
    return *this;
  }
  qrln_consumer_options c_;
};

// A consumer's position and counters (the fields of qrln_consumer_info).
struct ConsumerInfo {
  std::string name;
  uint64_t claim_seq = 0;
  uint64_t ack_floor = 0;
  uint64_t pending = 0;
  uint64_t lag = 0;
  uint64_t delivered = 0;
  uint64_t acked = 0;
  uint64_t redelivered = 0;
  uint64_t lost = 0;
  uint64_t terminated = 0;
  std::optional<std::chrono::milliseconds> oldest_pending_age;
  std::chrono::milliseconds ack_wait{0};
  uint32_t max_deliver = 0;
  uint32_t max_ack_pending = 0;

  static ConsumerInfo from(const struct qrln_consumer_info& raw) {
    ConsumerInfo out;
    out.name = raw.name;
    out.claim_seq = raw.claim_seq;
    out.ack_floor = raw.ack_floor;
    out.pending = raw.pending;
    out.lag = raw.lag;
    out.delivered = raw.delivered;
    out.acked = raw.acked;
    out.redelivered = raw.redelivered;
    out.lost = raw.lost;
    out.terminated = raw.terminated;
    if (raw.has_oldest_pending_age) {
      out.oldest_pending_age = std::chrono::milliseconds(raw.oldest_pending_age_ms);
    }
    out.ack_wait = std::chrono::milliseconds(raw.ack_wait_ms);
    out.max_deliver = raw.max_deliver;
    out.max_ack_pending = raw.max_ack_pending;
    return out;
  }
};

// One message handed out by a Consumer, to be acknowledged through it. It refers to its
// Consumer, which must outlive it.
class Delivery {
 public:
  std::string json;     // the message text
  uint64_t seq = 0;
  uint32_t deliveries = 0;  // 1 on the first delivery
  // Numbers evicted before the consumer was done with them, reported once.
  uint64_t lost_count = 0;
  uint64_t lost_first = 0;
  uint64_t lost_last = 0;

  Message message() const { return Message::parse(json); }
  void ack() const {
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_ack(owner_, seq, &err);
    detail::check(rc, err);
  }
  // Hands the message out again after `delay`.
  void nak(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const {
    qrln_error* err = nullptr;
    const uint64_t ms = delay.count() < 0 ? 0 : static_cast<uint64_t>(delay.count());
    const int32_t rc = qrln_consumer_nak(owner_, seq, ms, &err);
    detail::check(rc, err);
  }

 private:
  friend class Consumer;
  qrln_consumer* owner_ = nullptr;
};

// A durable consumer: a position in a pool shared by every puller of its name, in any process.
// Each message goes to one puller at a time and comes back when not acknowledged within
// ack_wait. One thread's at a time.
class Consumer {
 public:
  // Takes over a handle from qrln_consumer_open or qrln_consumer_create.
  explicit Consumer(qrln_consumer* handle) noexcept : handle_(handle, qrln_consumer_free) {}

  // The next message, waiting for it (for at most `timeout` when given); nullopt when the
  // wait ended without one.
  std::optional<Delivery> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    detail::BufGuard out;
    qrln_delivery d{};
    qrln_error* err = nullptr;
    const uint64_t ms = timeout ? static_cast<uint64_t>(std::max<int64_t>(0, timeout->count())) : 0;
    const int32_t rc = qrln_consumer_next(handle_.get(), ms, timeout.has_value(), &out.buf, &d, &err);
    detail::check(rc, err);
    if (rc == 0) return std::nullopt;
    Delivery delivery;
    delivery.json = detail::take(out.buf);
    delivery.seq = d.seq;
    delivery.deliveries = d.deliveries;
    delivery.lost_count = d.lost_count;
    delivery.lost_first = d.lost_first;
    delivery.lost_last = d.lost_last;
    delivery.owner_ = handle_.get();
    return delivery;
  }

  void ack(uint64_t seq) {
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_ack(handle_.get(), seq, &err);
    detail::check(rc, err);
  }
  // Every delivered number up to and including seq.
  void ack_upto(uint64_t seq) {
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_ack_upto(handle_.get(), seq, &err);
    detail::check(rc, err);
  }
  void nak(uint64_t seq, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    qrln_error* err = nullptr;
    const uint64_t ms = delay.count() < 0 ? 0 : static_cast<uint64_t>(delay.count());
    const int32_t rc = qrln_consumer_nak(handle_.get(), seq, ms, &err);
    detail::check(rc, err);
  }
  ConsumerInfo info() const {
    struct qrln_consumer_info raw;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_info(handle_.get(), &raw, &err);
    detail::check(rc, err);
    return ConsumerInfo::from(raw);
  }

  qrln_consumer* handle() const noexcept { return handle_.get(); }

 private:
  std::unique_ptr<qrln_consumer, void (*)(qrln_consumer*)> handle_;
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

  // Appends `json` (an object) as the message's data; returns the new message's number and
  // text.
  Appended append(std::string_view json, const std::vector<std::string>& tags = {},
                  Durability durability = Durability::Fast) {
    std::vector<const char*> tag_ptrs = detail_tag_ptrs(tags);
    detail::BufGuard out;
    qrln_error* err = nullptr;
    const char* bytes = json.data() != nullptr ? json.data() : "";
    Appended appended;
    const int32_t rc = qrln_pool_append_json_seq(
        handle_.get(), reinterpret_cast<const uint8_t*>(bytes), json.size(),
        tag_ptrs.empty() ? nullptr : tag_ptrs.data(), tag_ptrs.size(),
        static_cast<uint32_t>(durability), &appended.seq, &out.buf, &err);
    detail::check(rc, err);
    appended.json = detail::take(out.buf);
    return appended;
  }

  // The same without building the text: only the new message's number.
  uint64_t append_seq(std::string_view json, const std::vector<std::string>& tags = {},
                      Durability durability = Durability::Fast) {
    std::vector<const char*> tag_ptrs = detail_tag_ptrs(tags);
    qrln_error* err = nullptr;
    const char* bytes = json.data() != nullptr ? json.data() : "";
    uint64_t seq = 0;
    const int32_t rc = qrln_pool_append_json_seq(
        handle_.get(), reinterpret_cast<const uint8_t*>(bytes), json.size(),
        tag_ptrs.empty() ? nullptr : tag_ptrs.data(), tag_ptrs.size(),
        static_cast<uint32_t>(durability), &seq, nullptr, &err);
    detail::check(rc, err);
    return seq;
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

  // The message read into its parts.
  Message get(uint64_t seq) const { return Message::parse(get_json(seq)); }

  PoolInfo info() const {
    struct qrln_pool_info raw;
    qrln_error* err = nullptr;
    // The code is taken first: the error pointer must be read after the call has set it.
    const int32_t rc = qrln_pool_info(handle_.get(), &raw, &err);
    detail::check(rc, err);
    PoolInfo info;
    info.file_size = raw.file_size;
    info.index_offset = raw.index_offset;
    info.index_capacity = raw.index_capacity;
    info.index_size_bytes = raw.index_size_bytes;
    info.ring_offset = raw.ring_offset;
    info.ring_size = raw.ring_size;
    info.oldest_seq = detail::nonzero(raw.oldest_seq);
    info.newest_seq = detail::nonzero(raw.newest_seq);
    info.message_count = raw.message_count;
    info.used_bytes = raw.used_bytes;
    info.free_bytes = raw.free_bytes;
    info.utilization_bp = raw.utilization_bp;
    info.oldest_time = detail::time_of(raw.oldest_timestamp_ns);
    info.newest_time = detail::time_of(raw.newest_timestamp_ns);
    return info;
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
    const int32_t rc = qrln_pool_find_time(handle_.get(), timestamp_ns, &seq, &err);
    detail::check(rc, err);
    return seq;
  }

  // A stream over this pool; it stays valid after this Pool is gone.
  Stream stream(const StreamOptions& options = StreamOptions()) const {
    qrln_stream_options c_options;
    qrln_stream_options_init(&c_options);
    c_options.since_seq = options.since().value_or(0);
    c_options.has_since = options.since().has_value();
    c_options.max_messages = options.max().value_or(0);
    c_options.has_max = options.max().has_value();
    c_options.timeout_ms = options.timeout_ms().value_or(0);
    c_options.has_timeout = options.timeout_ms().has_value();
    c_options.from_newest = options.from_newest();
    qrln_stream* handle = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_stream_open_with_options(handle_.get(), &c_options, &handle, &err);
    detail::check(rc, err);
    return Stream(handle);
  }

  // The consumer `name` of this pool, made with `options` when missing and `create` is set
  // (otherwise a missing one throws NotFound). It stays valid after this Pool is gone.
  Consumer consumer(std::string_view name, bool create = true,
                    const ConsumerOptions& options = ConsumerOptions()) const {
    detail::require_no_nul(name, "name");
    const std::string text(name);
    qrln_consumer* handle = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_open(handle_.get(), text.c_str(), &options.c_options(), create,
                                     &handle, &err);
    detail::check(rc, err);
    return Consumer(handle);
  }
  void remove_consumer(std::string_view name) const {
    detail::require_no_nul(name, "name");
    const std::string text(name);
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_delete(handle_.get(), text.c_str(), &err);
    detail::check(rc, err);
  }
  std::vector<ConsumerInfo> consumers() const {
    struct qrln_consumer_info* raw = nullptr;
    size_t count = 0;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_list(handle_.get(), &raw, &count, &err);
    detail::check(rc, err);
    std::vector<ConsumerInfo> out;
    for (size_t i = 0; i < count; ++i) out.push_back(ConsumerInfo::from(raw[i]));
    qrln_consumer_info_list_free(raw);
    return out;
  }

  qrln_pool* handle() const noexcept { return handle_.get(); }

 private:
  static std::vector<const char*> detail_tag_ptrs(const std::vector<std::string>& tags) {
    std::vector<const char*> ptrs;
    ptrs.reserve(tags.size());
    for (const std::string& tag : tags) {
      detail::require_no_nul(tag, "tag");
      ptrs.push_back(tag.c_str());
    }
    return ptrs;
  }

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

  Pool create_pool(const std::string& pool_ref, const CreateOptions& options) const {
    detail::require_no_nul(pool_ref, "pool_ref");
    if (options.group()) detail::require_no_nul(*options.group(), "group");
    qrln_pool_create_options c_options;
    qrln_pool_create_options_init(&c_options);
    c_options.size_bytes = options.size();
    if (options.mode()) {
      c_options.mode = *options.mode();
      c_options.has_mode = 1;
    }
    if (options.group()) c_options.group = options.group()->c_str();
    qrln_pool* pool = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc =
        qrln_pool_create_with_options(handle_.get(), pool_ref.c_str(), &c_options, &pool, &err);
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

  // Opens the pool, or creates it with size_bytes (0: 1 MiB) when it does not exist; safe when
  // other processes do the same at once. Refuses a file of another user (Permission).
  Pool open_or_create(const std::string& pool_ref, uint64_t size_bytes = 0) const {
    detail::require_no_nul(pool_ref, "pool_ref");
    qrln_pool* pool = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc =
        qrln_pool_open_or_create(handle_.get(), pool_ref.c_str(), size_bytes, &pool, &err);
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

// A data filter (see qrln_filter_compile for the expressions), compiled once; all expressions
// must hold. Tests only read it, so threads may share one.
class Filter {
 public:
  explicit Filter(const std::vector<std::string>& expressions) : handle_(nullptr, qrln_filter_free) {
    std::vector<const char*> texts;
    texts.reserve(expressions.size());
    for (const std::string& e : expressions) {
      detail::require_no_nul(e, "expression");
      texts.push_back(e.c_str());
    }
    qrln_filter* filter = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_filter_compile(texts.data(), texts.size(), &filter, &err);
    detail::check(rc, err);
    handle_.reset(filter);
  }

  // A stored message document (Lite3Frame::payload, Pool::get_lite3).
  bool matches_lite3(const uint8_t* bytes, size_t len) const {
    qrln_error* err = nullptr;
    const int32_t rc = qrln_filter_test_lite3(handle_.get(), bytes, len, &err);
    detail::check(rc, err);
    return rc == 1;
  }
  bool matches(const Lite3Frame& frame) const {
    return matches_lite3(frame.payload.data(), frame.payload.size());
  }
  // A message's JSON text, as Pool::get_json and Stream::next hand it out.
  bool matches_json(std::string_view message) const {
    qrln_error* err = nullptr;
    const int32_t rc = qrln_filter_test_json(
        handle_.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size(), &err);
    detail::check(rc, err);
    return rc == 1;
  }

  qrln_filter* handle() const noexcept { return handle_.get(); }

 private:
  std::unique_ptr<qrln_filter, void (*)(qrln_filter*)> handle_;
};

}  // namespace quorlane

#endif  // QUORLANE_HPP
