// Durable consumers of a pool: a claim cursor, an ack floor and a table of messages handed out
// but not yet acknowledged, kept in the consumers file (consumer_file.h) and shared by every
// puller of the same name, in any process. Each message goes to one puller at a time; one not
// acknowledged within ack_wait goes out again; one evicted before it was done is counted lost
// and reported once to the next puller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/cursor.h"
#include "core/frame_ref.h"
#include "core/pool.h"
#include "core/result.h"
#include "msg/consumer_file.h"

namespace qrl {

enum class ConsumerStart : uint8_t { Oldest = 0, New = 1, Seq = 2, Time = 3 };
enum class AckPolicy : uint8_t { Explicit = 0, None = 1 };

struct ConsumerOptions {
  ConsumerStart start = ConsumerStart::Oldest;
  uint64_t start_value = 0;  // the number (Seq) or the time in ns since the epoch (Time)
  uint64_t ack_wait_ns = 30'000'000'000;
  uint64_t max_deliver = 0;  // 0: unlimited
  uint64_t max_ack_pending = 1000;
  AckPolicy ack_policy = AckPolicy::Explicit;
};

// Numbers evicted before the consumer was done with them, reported once.
struct LostRange {
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};

struct ConsumerInfo {
  std::string name;
  ConsumerOptions options;
  uint64_t created_ns = 0;
  uint64_t claim_seq = 0;
  uint64_t ack_floor = 0;
  uint64_t pending = 0;
  uint64_t lag = 0;  // messages held by the pool at or above the ack floor
  uint64_t delivered = 0;
  uint64_t acked = 0;
  uint64_t redelivered = 0;
  uint64_t lost = 0;
  uint64_t terminated = 0;
  std::optional<uint64_t> oldest_pending_age_ms;
};

template <class T>
struct Delivered {
  T value;
  uint64_t seq = 0;
  uint32_t deliveries = 0;
  LostRange lost;
};

class Consumer {
 public:
  using Clock = std::chrono::steady_clock;

  // The consumer `name` of the pool open in `source`, on a Pool of its own. With `create_with`
  // it is made with those options when missing; without, a missing one is NotFound.
  static Result<Consumer> open(const Pool& source, std::string_view name,
                               const ConsumerOptions* create_with);
  // Makes it; Usage "consumer already exists" when it does.
  static Result<Consumer> create(const Pool& source, std::string_view name,
                                 const ConsumerOptions& options);
  static Status remove(const Pool& source, std::string_view name);
  // Every consumer of the pool (none when it has no consumers file).
  static Result<std::vector<ConsumerInfo>> list(const Pool& source);
  static Status check_options(const ConsumerOptions& options);
  // Reads the consumers file of the pool at `pool_path` through, without opening the pool:
  // Corrupt when any part of it is damaged; success when there is none.
  static Status check_file(std::string_view pool_path);

  // Claims the next message (a redelivery first, then the claim cursor's), waiting until
  // `deadline` (none: forever) while there is none, and hands its frame to `take`
  // (FrameRef -> Result<T>), which copies or decodes it. nullopt at the deadline.
  template <class Take>
  auto next(std::optional<Clock::time_point> deadline, Take&& take)
      -> Result<std::optional<Delivered<typename std::invoke_result_t<Take&, const FrameRef&>::value_type>>>;

  // Acknowledging a number already acknowledged (or lost) succeeds; one never delivered is
  // NotFound "message not delivered".
  Status ack(uint64_t seq);
  // Everything delivered up to and including seq.
  Status ack_upto(uint64_t seq);
  // Hands the message out again once `delay_ns` has passed.
  Status nak(uint64_t seq, uint64_t delay_ns);
  Result<ConsumerInfo> info();

  const std::string& name() const { return name_; }
  const Pool& pool() const { return pool_; }
  // The longest wait between two looks when no append wakes the puller.
  void set_poll_interval(std::chrono::nanoseconds interval) { poll_interval_ = interval; }

 private:
  struct Claim {
    bool found = false;
    uint64_t seq = 0;
    uint32_t deliveries = 0;
    LostRange lost;
    uint64_t redeliver_at_ns = 0;  // when nothing was found: the earliest deadline, 0 for none
  };

  Consumer(Pool pool, ConsumerFile file, std::string name, ConsumerSlot slot, bool no_ack)
      : pool_(std::move(pool)),
        file_(std::move(file)),
        name_(std::move(name)),
        slot_(slot),
        no_ack_(no_ack) {}

  Result<Claim> claim();
  // The frame of a claimed number: from the puller's own cursor when the number lies a few
  // frames ahead of what it read last (claims mostly go in order), else through Pool::get,
  // whose walk from the tail is long once the index has moved on.
  Result<FrameRef> frame_of(uint64_t seq);
  // Waits for an append, a deadline of the table or the poll interval; false at `deadline`.
  bool wait(uint32_t seen, const Claim& claim, std::optional<Clock::time_point> deadline) const;
  static void merge(LostRange& into, const LostRange& more);

  Pool pool_;
  ConsumerFile file_;
  std::string name_;
  ConsumerSlot slot_;
  bool no_ack_ = false;
  Cursor cursor_;
  std::chrono::nanoseconds poll_interval_ = std::chrono::milliseconds(50);
};

template <class Take>
auto Consumer::next(std::optional<Clock::time_point> deadline, Take&& take)
    -> Result<std::optional<Delivered<typename std::invoke_result_t<Take&, const FrameRef&>::value_type>>> {
  using T = typename std::invoke_result_t<Take&, const FrameRef&>::value_type;
  using Out = Result<std::optional<Delivered<T>>>;
  LostRange lost;
  for (;;) {
    // Read before looking: an append published after the look changes it.
    const uint32_t seen = pool_.wake_word();
    Result<Claim> claimed = claim();
    if (!claimed.ok()) return Out(std::move(claimed).error());
    merge(lost, claimed->lost);
    if (claimed->found) {
      // A frame evicted before or while it was copied stays claimed: the next look counts it
      // lost, so it is reported like any other eviction.
      Result<FrameRef> frame = frame_of(claimed->seq);
      // Without acks nothing stays claimed, so the loss is reported here.
      const LostRange gone{1, claimed->seq, claimed->seq};
      if (!frame.ok()) {
        if (frame.error().kind() != ErrorKind::NotFound) return Out(std::move(frame).error());
        if (no_ack_) merge(lost, gone);
        continue;
      }
      auto taken = take(*frame);
      if (!pool_.recheck(*frame).ok()) {
        if (no_ack_) merge(lost, gone);
        continue;
      }
      if (!taken.ok()) return Out(std::move(taken).error());
      return Out(std::optional<Delivered<T>>(
          Delivered<T>{std::move(taken).value(), claimed->seq, claimed->deliveries, lost}));
    }
    if (!wait(seen, *claimed, deadline)) return Out(std::optional<Delivered<T>>());
  }
}

}  // namespace qrl
