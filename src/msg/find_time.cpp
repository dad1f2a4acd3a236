#include "msg/find_time.h"

#include <algorithm>
#include <optional>

#include "core/cursor.h"
#include "core/pool_header.h"
#include "core/ring_entry.h"
#include "core/shared_bytes.h"

namespace qrl {
namespace {

// The timestamp of message `seq` through its index slot alone, or nullopt when the slot no
// longer names it (overwritten by a newer number, or damaged).
std::optional<uint64_t> time_through_index(const Pool& pool, const PoolHeader& h, uint64_t seq) {
  const std::span<const uint8_t> mapping = pool.mapped_bytes();
  const std::optional<uint64_t> at =
      index_slot_offset(h.index_offset, h.index_capacity, seq, mapping.size());
  if (!at) return std::nullopt;
  const uint8_t* slot = mapping.data() + *at;
  if (shared::load_acquire_u64(slot + index_off::kSeq) != seq) return std::nullopt;
  const uint64_t off = shared::load_acquire_u64(slot + index_off::kFrameOff);
  if (off >= h.ring_size) return std::nullopt;
  const RingEntry entry = classify_entry(mapping, h.ring_offset, h.ring_size, off);
  if (!entry.committed() || entry.frame.seq != seq) return std::nullopt;
  return entry.frame.timestamp_ns;
}

// The timestamp of message `seq`, through the index or else by Pool::get's walk; nullopt
// when the message is gone (evicted meanwhile), which the search treats as "too old".
std::optional<uint64_t> time_of(const Pool& pool, const PoolHeader& h, uint64_t seq) {
  if (std::optional<uint64_t> t = time_through_index(pool, h, seq)) return t;
  Result<FrameRef> frame = pool.get(seq);
  if (!frame.ok()) return std::nullopt;
  return frame->timestamp_ns;
}

// The first message below `limit` at or after the time, walking frame headers from the tail;
// `limit` when there is none.
Result<uint64_t> walk_to_time(const Pool& pool, const PoolHeader& h, uint64_t timestamp_ns,
                              uint64_t limit) {
  Cursor cursor(h.tail_off, 0);
  uint64_t last = 0;
  // A reset restarts at the tail; a few suffice unless appenders lap us again and again.
  for (int resets = 0; resets < 8;) {
    QRLN_TRY_ASSIGN(CursorStep step, cursor.next(pool));
    if (step.is_pending()) break;
    if (step.is_reset()) {
      ++resets;
      continue;
    }
    const FrameRef& frame = step.frame;
    if (frame.seq >= limit) break;
    if (frame.seq <= last) continue;
    last = frame.seq;
    if (frame.timestamp_ns >= timestamp_ns) return frame.seq;
  }
  return limit;
}

}  // namespace

Result<uint64_t> find_time(const Pool& pool, uint64_t timestamp_ns) {
  const LoadedHeader loaded = load_pool_header(pool.mapped_bytes());
  if (loaded.fault != PoolHeader::Fault::None) {
    return PoolHeader::fault_error(loaded.fault, loaded.version);
  }
  const PoolHeader& h = loaded.header;
  if (h.empty()) return h.newest_seq + 1;

  // The index names at most the newest index_capacity numbers.
  uint64_t indexed_from = h.newest_seq + 1;
  if (h.index_capacity != 0) {
    indexed_from = h.newest_seq >= h.index_capacity ? h.newest_seq - h.index_capacity + 1 : 1;
    indexed_from = std::max(indexed_from, h.oldest_seq);
  }
  // Binary search for the first number in [indexed_from, newest] at or after the time.
  uint64_t lo = indexed_from, hi = h.newest_seq + 1;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    std::optional<uint64_t> t = time_of(pool, h, mid);
    if (t && *t >= timestamp_ns) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo > indexed_from || indexed_from == h.oldest_seq) return lo;
  // Even the oldest indexed message is late enough: an older one may be as well.
  return walk_to_time(pool, h, timestamp_ns, indexed_from);
}

}  // namespace qrl
