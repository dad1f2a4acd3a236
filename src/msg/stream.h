// Following a pool: each next() hands over the next committed message at or above the start,
// oldest first, each once, waiting while there is none, until a message limit or a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "core/cursor.h"
#include "core/pool.h"
#include "core/result.h"

namespace qrl {

struct StreamOptions {
  std::optional<uint64_t> since;
  std::optional<uint64_t> max;
  std::optional<uint64_t> timeout_ms;  // the life of the whole stream, from opening
  bool from_newest = false;            // start after the newest message held at opening
  // The longest wait between two looks at the pool when no append wakes the stream (an
  // appender of a build before commit c93ba10 never does).
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // false: sleep the poll interval out instead of waiting for a wake-up, as streams did
  // before appends woke them (the benchmark's point of comparison).
  bool wake_on_append = true;
};

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a second, independent Pool on the file of `source`: the file now at its path.
  static Result<Stream> open(const Pool& source, const StreamOptions& options);
  // Reads through `pool` itself, sharing its descriptor and mapping, and keeps it open. The
  // stream reads the file that `pool` opened, also when another file has taken its path since.
  static Result<Stream> open(std::shared_ptr<Pool> pool, const StreamOptions& options);

  // Waits for the next frame to deliver and hands it to `take` (FrameRef -> Result<T>), which
  // copies or decodes it; nullopt once the stream has ended. A frame overwritten while `take`
  // ran is discarded as if the cursor had been reset. A failure of `take` consumes the frame
  // without counting it as delivered. Damaged frames are passed over: the call that passes
  // them fails once with Corrupt (seq: the first damaged number), the next goes on after them.
  template <class Take>
  auto next(Take&& take)
      -> Result<std::optional<typename std::invoke_result_t<Take&, const FrameRef&>::value_type>>;

  // The next frame to deliver, handed out in place and counted as delivered: the caller reads
  // its payload in the mapping, which stays mapped while the stream lives, and then asks
  // still_intact. nullopt once the stream has ended.
  Result<std::optional<FrameRef>> next_in_place();
  // Whether a frame from next_in_place was not overwritten before this call, so what the caller
  // read of it is whole. When the last one handed out was, it counts as dropped instead of
  // delivered and the stream goes on after it.
  bool still_intact(const FrameRef& frame);

  std::span<const uint8_t> mapped_bytes() const { return pool_->mapped_bytes(); }
  // Messages evicted before this stream could read them, counted from the numbers it consumed.
  uint64_t dropped() const { return dropped_; }

 private:
  Stream(std::shared_ptr<Pool> pool, const StreamOptions& options, std::optional<Clock::time_point> deadline,
         uint64_t next_expected)
      : pool_(std::move(pool)),
        since_(options.since),
        max_(options.max),
        deadline_(deadline),
        poll_interval_(options.poll_interval),
        wake_on_append_(options.wake_on_append),
        next_expected_(next_expected) {}

  bool reached_max() const { return max_ && delivered_ >= *max_; }
  // The next frame above everything consumed and at or above `since`; nullopt at the deadline.
  Result<std::optional<FrameRef>> next_frame();
  // Counts the numbers between the last one consumed and this one as dropped.
  void consumed(uint64_t seq);
  Error damaged(uint64_t first, uint64_t last) const;

  std::shared_ptr<Pool> pool_;
  uint64_t in_place_seq_ = 0;  // the frame next_in_place handed out last, until checked
  Cursor cursor_;
  std::optional<uint64_t> since_;
  std::optional<uint64_t> max_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::nanoseconds poll_interval_;
  bool wake_on_append_;
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;
  uint64_t last_consumed_ = 0;  // frames at or below it are never handed out again
  uint64_t next_expected_ = 1;  // the number the stream reads next when nothing is lost
};

template <class Take>
auto Stream::next(Take&& take)
    -> Result<std::optional<typename std::invoke_result_t<Take&, const FrameRef&>::value_type>> {
  using T = typename std::invoke_result_t<Take&, const FrameRef&>::value_type;
  using Out = Result<std::optional<T>>;
  if (reached_max()) return Out(std::optional<T>());
  for (;;) {
    Result<std::optional<FrameRef>> found = next_frame();
    if (!found.ok()) return Out(std::move(found).error());
    if (!found->has_value()) return Out(std::optional<T>());
    const FrameRef frame = **found;
    auto taken = take(frame);
    if (!pool_->recheck(frame).ok()) {
      cursor_.drop_torn_frame();
      continue;
    }
    consumed(frame.seq);
    if (!taken.ok()) return Out(std::move(taken).error());
    ++delivered_;
    return Out(std::optional<T>(std::move(taken).value()));
  }
}

}  // namespace qrl
