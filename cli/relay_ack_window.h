// relay --to: the fate of every published message from the first one not yet stored.
// Acknowledgements arrive on the NATS client's thread; the relay's thread waits on them here.
// Knows nothing of NATS, so that it is tested without a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace qrl::cli {

enum class Outcome : uint8_t { Pending, Stored, Refused, Unanswered };

class AckWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AckWindow(size_t capacity) : capacity_(capacity) {}

  // Starts over at `next_seq`: everything before it is stored (or given up).
  void reset(uint64_t next_seq) {
    std::lock_guard<std::mutex> lock(mu_);
    base_ = next_seq;
    slots_.clear();
    in_flight_ = 0;
    broken_ = false;
    refusal_.clear();
  }

  void sent(uint64_t seq, Clock::time_point at = Clock::now()) {
    std::lock_guard<std::mutex> lock(mu_);
    fill_to(seq);
    slots_.push_back(Slot{Outcome::Pending, at});
    ++in_flight_;
  }

  // Messages the pool dropped before they could be relayed: nothing to wait for.
  void skipped(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mu_);
    fill_to(first);
    for (uint64_t s = first; s <= last; ++s) slots_.push_back(Slot{Outcome::Stored, {}});
    advance();
  }

  // `stream_seq`: where the stream stored it (Stored only).
  void resolve(uint64_t seq, Outcome outcome, const std::string& refusal = "",
               uint64_t stream_seq = 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (seq < base_ || seq - base_ >= slots_.size()) return;
      Slot& slot = slots_[seq - base_];
      if (slot.outcome != Outcome::Pending) return;
      slot.outcome = outcome;
      --in_flight_;
      if (outcome == Outcome::Stored) {
        if (stream_seq > last_stream_seq_) last_stream_seq_ = stream_seq;
      } else {
        broken_ = true;
        if (!refusal.empty() && refusal_.empty()) {
          refusal_ = refusal;
          refused_seq_ = seq;
        }
      }
      advance();
    }
    cv_.notify_all();
  }

  // Waits until a publish fits in the window; false when the window is broken or
  // `give_up` says so (checked every 100 ms).
  template <class GiveUp>
  bool wait_for_room(GiveUp give_up) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!broken_ && in_flight_ >= capacity_ && !give_up()) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return !broken_ && in_flight_ < capacity_;
  }

  // Waits up to `most` for any answer.
  void wait_a_little(std::chrono::milliseconds most = std::chrono::milliseconds(100)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, most);
  }

  bool broken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
  }
  // Every message up to here is in the stream.
  uint64_t stored_through() const {
    std::lock_guard<std::mutex> lock(mu_);
    return base_ - 1;
  }
  // The highest stream sequence any acknowledgement named.
  uint64_t last_stream_seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_stream_seq_;
  }
  // When the oldest message not yet known to be stored was sent, if there is one.
  std::optional<Clock::time_point> oldest_unsettled_since() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Slot& s : slots_) {
      if (s.outcome != Outcome::Stored) return s.sent;
    }
    return std::nullopt;
  }
  std::string refusal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
  }
  uint64_t refused_seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_seq_;
  }

 private:
  struct Slot {
    Outcome outcome;
    Clock::time_point sent;
  };

  void fill_to(uint64_t seq) {
    // A message is only ever added right after the last one; anything else is a bug.
    if (seq != base_ + slots_.size())
      throw std::logic_error("relay window out of step at " + std::to_string(seq));
  }
  void advance() {
    while (!slots_.empty() && slots_.front().outcome == Outcome::Stored) {
      slots_.pop_front();
      ++base_;
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t base_ = 1;
  std::deque<Slot> slots_;
  size_t in_flight_ = 0;
  bool broken_ = false;
  std::string refusal_;
  uint64_t refused_seq_ = 0;
  uint64_t last_stream_seq_ = 0;
};

}  // namespace qrl::cli
