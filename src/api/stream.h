// Following a pool: each next() hands over the next committed message at or above the start,
// oldest first, each once, polling while there is none, until a message limit or a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/cursor.h"
#include "core/pool.h"
#include "core/result.h"

namespace qrl {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Opens a second, independent Pool on the file of `source`. The deadline (timeout_ms from
  // now) bounds the life of the whole stream, not one call.
  static Result<Stream> open(const Pool& source, std::optional<uint64_t> since,
                             std::optional<uint64_t> max, std::optional<uint64_t> timeout_ms);

  // Waits for the next frame to deliver and hands it to `take` (FrameRef -> Result<T>), which
  // copies or decodes it; nullopt once the stream has ended. A frame overwritten while `take`
  // ran is discarded as if the cursor had been reset. A failure of `take` consumes the frame
  // without counting it as delivered.
  template <class Take>
  auto next(Take&& take)
      -> Result<std::optional<typename std::invoke_result_t<Take&, const FrameRef&>::value_type>>;

  uint64_t delivered() const { return delivered_; }

 private:
  Stream(Pool pool, std::optional<uint64_t> since, std::optional<uint64_t> max,
         std::optional<Clock::time_point> deadline)
      : pool_(std::move(pool)), since_(since), max_(max), deadline_(deadline) {}

  bool reached_max() const { return max_ && delivered_ >= *max_; }
  // The next frame above everything consumed and at or above `since`; nullopt at the deadline.
  Result<std::optional<FrameRef>> next_frame();

  Pool pool_;
  Cursor cursor_;
  std::optional<uint64_t> since_;
  std::optional<uint64_t> max_;
  std::optional<Clock::time_point> deadline_;
  uint64_t delivered_ = 0;
  uint64_t last_consumed_ = 0;  // frames at or below it are never handed out again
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
    if (!pool_.recheck(frame).ok()) {
      cursor_.drop_torn_frame();
      continue;
    }
    last_consumed_ = frame.seq;
    if (!taken.ok()) return Out(std::move(taken).error());
    ++delivered_;
    return Out(std::optional<T>(std::move(taken).value()));
  }
}

}  // namespace qrl
