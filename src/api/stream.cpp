/*
 * Opens a stream on a pool handle of its own and polls that pool's cursor for the next frame,
 * which next() then takes and marks as consumed.
 */
#include "api/stream.h"

#include <thread>

namespace qrl {

Result<Stream> Stream::open(const Pool& source, std::optional<uint64_t> since,
                            std::optional<uint64_t> max, std::optional<uint64_t> timeout_ms) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ms) {
    // Splitting keeps the product below 10^9: 2500 ms becomes 2 s plus 500000000 ns.
    deadline = Clock::now() + std::chrono::seconds(*timeout_ms / 1000) +
               std::chrono::nanoseconds((*timeout_ms % 1000) * 1000000);
  }
  QRLN_TRY_ASSIGN(PoolInfo info, source.info());
  QRLN_TRY_ASSIGN(Pool pool, Pool::open(info.path));
  return Stream(std::move(pool), since, max, deadline);
}

Result<std::optional<FrameRef>> Stream::next_frame() {
  for (;;) {
    // Tested before each cursor step, so a timeout of 0 ends the stream even when frames are
    // waiting.
    if (deadline_ && Clock::now() >= *deadline_) return std::optional<FrameRef>();
    QRLN_TRY_ASSIGN(CursorStep step, cursor_.next(pool_));
    switch (step.kind) {
      case CursorStep::Kind::Pending:
        std::this_thread::sleep_for(kPollInterval);
        continue;
      case CursorStep::Kind::Reset:
        continue;
      case CursorStep::Kind::Frame:
        break;
    }
    // After a reset the cursor starts again at the tail: skip what was already consumed.
    if (step.frame.seq <= last_consumed_) continue;
    if (since_ && step.frame.seq < *since_) continue;
    // last_consumed_ is left alone here; next() advances it only after its recheck, so an
    // overwritten frame is not counted as consumed.
    return std::optional<FrameRef>(step.frame);
  }
}

}  // namespace qrl
