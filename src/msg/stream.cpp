#include "msg/stream.h"

#include <algorithm>
#include <string>
#include <thread>

#include "core/damage_skip.h"
#include "core/pool_header.h"

namespace qrl {

Result<Stream> Stream::open(const Pool& source, const StreamOptions& options) {
  QRLN_TRY_ASSIGN(PoolInfo info, source.info());
  QRLN_TRY_ASSIGN(Pool pool, Pool::open(info.path));
  return open(std::make_shared<Pool>(std::move(pool)), options);
}

Result<Stream> Stream::open(std::shared_ptr<Pool> pool, const StreamOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.timeout_ms) {
    const uint64_t ms = *options.timeout_ms;
    deadline = Clock::now() + std::chrono::seconds(ms / 1000) +
               std::chrono::nanoseconds((ms % 1000) * 1000000);
  }
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool->mapped_bytes()));
  // What the stream reads first when nothing is evicted before it gets there.
  uint64_t next_expected = h.empty() || options.from_newest ? h.newest_seq + 1 : h.oldest_seq;
  if (options.since) next_expected = std::max(next_expected, *options.since);
  Stream stream(std::move(pool), options, deadline, next_expected);
  if (options.from_newest) {
    // Waiting at the head for the number after the newest; whatever a reset makes the cursor
    // walk again stays behind last_consumed_.
    stream.cursor_ = Cursor(h.head_off, h.newest_seq);
    stream.last_consumed_ = h.newest_seq;
  } else if (options.since) {
    // Straight to the first number wanted, instead of stepping over every frame before it.
    stream.cursor_ = Cursor::seek(*stream.pool_, h, *options.since);
  }
  return stream;
}

Result<std::optional<FrameRef>> Stream::next_in_place() {
  if (reached_max()) return std::optional<FrameRef>();
  QRLN_TRY_ASSIGN(std::optional<FrameRef> found, next_frame());
  if (!found) return found;
  consumed(found->seq);
  ++delivered_;
  in_place_seq_ = found->seq;
  return found;
}

bool Stream::still_intact(const FrameRef& frame) {
  if (pool_->recheck(frame).ok()) return true;
  if (in_place_seq_ != 0 && frame.seq == in_place_seq_) {
    // Evicted while read: as lost as one evicted before, and the cursor may sit in its bytes.
    --delivered_;
    ++dropped_;
    in_place_seq_ = 0;
    cursor_.drop_torn_frame();
  }
  return false;
}

void Stream::consumed(uint64_t seq) {
  if (seq > next_expected_) dropped_ += seq - next_expected_;
  next_expected_ = std::max(next_expected_, seq + 1);
  last_consumed_ = seq;
}

Error Stream::damaged(uint64_t first, uint64_t last) const {
  std::string text = first == last ? "message " + std::to_string(first) + " is damaged"
                                   : "messages " + std::to_string(first) + " to " +
                                         std::to_string(last) + " are damaged";
  return Error::make(ErrorKind::Corrupt).with_message(text).with_path(pool_->path()).with_seq(first);
}

Result<std::optional<FrameRef>> Stream::next_frame() {
  for (;;) {
    if (deadline_ && Clock::now() >= *deadline_) return std::optional<FrameRef>();
    // Read before looking at the ring: an append published after the look changes it.
    const uint32_t seen = pool_->wake_word();
    QRLN_TRY_ASSIGN(CursorStep step, cursor_.next(*pool_));
    switch (step.kind) {
      case CursorStep::Kind::Pending: {
        if (cursor_.halted_at_damage()) {
          // A frame written into a hole that this read-only mapping still covers reads as zeros
          // until the page is mapped again: look once more before calling it damage.
          if (pool_->map_filled_holes()) continue;
          QRLN_TRY_ASSIGN(DamagedRange range, skip_damage(*pool_, cursor_, next_expected_, deadline_));
          if (range.empty()) continue;
          // Damaged numbers are not dropped ones: the stream reads on after them.
          next_expected_ = std::max(next_expected_, range.last + 1);
          last_consumed_ = std::max(last_consumed_, range.last);
          return damaged(range.first, range.last);
        }
        pool_->map_filled_holes();
        std::chrono::nanoseconds wait = poll_interval_;
        if (deadline_) {
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    *deadline_ - Clock::now()));
        }
        if (wake_on_append_) {
          (void)pool_->wait_for_append(seen, wait);
        } else if (wait.count() > 0) {
          std::this_thread::sleep_for(wait);
        }
        continue;
      }
      case CursorStep::Kind::Reset:
        continue;
      case CursorStep::Kind::Frame:
        break;
    }
    // After a reset the cursor starts again at the tail: skip what was already consumed.
    if (step.frame.seq <= last_consumed_) continue;
    if (since_ && step.frame.seq < *since_) continue;
    return std::optional<FrameRef>(step.frame);
  }
}

}  // namespace qrl
