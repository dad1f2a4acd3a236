#include "msg/find_time.h"

#include <optional>

#include "core/pool_header.h"

namespace qrl {
namespace {

// The timestamp of message `seq`, or nullopt when the message is gone (evicted meanwhile, or
// damaged), which the search treats as "too old".
std::optional<uint64_t> time_of(const Pool& pool, uint64_t seq) {
  Result<FrameRef> frame = pool.get(seq);
  if (!frame.ok()) return std::nullopt;
  return frame->timestamp_ns;
}

}  // namespace

Result<uint64_t> find_time(const Pool& pool, uint64_t timestamp_ns) {
  const LoadedHeader loaded = load_pool_header(pool.mapped_bytes());
  if (loaded.fault != PoolHeader::Fault::None) {
    return PoolHeader::fault_error(loaded.fault, loaded.version);
  }
  const PoolHeader& h = loaded.header;
  if (h.empty()) return h.newest_seq + 1;

  // Every number is found in O(log n) (Pool::get), so the search spans all held numbers: at
  // most 64 halvings, whatever the header claims.
  uint64_t lo = h.oldest_seq, hi = h.newest_seq + 1;
  if (hi == 0) hi = UINT64_MAX;  // newest_seq at its maximum: never handed out, never held
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    std::optional<uint64_t> t = time_of(pool, mid);
    if (t && *t >= timestamp_ns) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace qrl
