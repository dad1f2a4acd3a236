/*
 * Fills a PoolInfo from a single load of the header, then looks up the oldest and newest frames
 * for their times. Numbers and sizes therefore describe one load, while the frames are read later
 * and may be gone by then. No lock is taken.
 */
#include "core/pool_info.h"

#include <ctime>

#include "core/pool.h"
#include "core/time_text.h"

namespace qrl {

std::optional<std::string> format_timestamp_ns(uint64_t ns) {
  char text[kTimestampTextMax];
  return std::string(text, format_ts_to(ns, text));
}

namespace {

uint64_t wall_clock_ns() {
  struct timespec ts;
  // A failed call or a clock before 1970 gives 0, which makes both ages 0 instead of huge.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Result<PoolInfo> Pool::info() const {
  QRLN_TRY_ASSIGN(const PoolHeader h, PoolHeader::decode(mapped_bytes()));
  PoolInfo info;
  info.path = path_;
  info.file_size = h.file_size;
  info.index_offset = h.index_offset;
  info.index_capacity = h.index_capacity;
  info.index_size_bytes = uint64_t{h.index_capacity} * kIndexEntrySize;
  info.ring_offset = h.ring_offset;
  info.ring_size = h.ring_size;
  if (!h.empty()) {
    info.oldest_seq = h.oldest_seq;
    info.newest_seq = h.newest_seq;
    // Sequence numbers 5 to 9 count as 5 messages. Inverted bounds, which decode does not reject,
    // count as 1 instead of wrapping.
    info.message_count = (h.newest_seq > h.oldest_seq ? h.newest_seq - h.oldest_seq : 0) + 1;
  }
  info.bytes_used = ring_bytes_used(h);
  info.bytes_free = h.ring_size > info.bytes_used ? h.ring_size - info.bytes_used : 0;
  if (h.ring_size != 0) {
    uint64_t scaled;
    // 512 bytes used of 1024 gives 5000. A product too large for 64 bits saturates before the
    // division.
    if (__builtin_mul_overflow(info.bytes_used, uint64_t{10000}, &scaled)) scaled = UINT64_MAX;
    info.utilization_bp = scaled / h.ring_size;
  }
  if (h.empty()) return info;

  // A frame evicted meanwhile simply leaves its time absent.
  auto timestamp_of = [this](uint64_t seq) -> std::optional<uint64_t> {
    auto frame = get(seq);
    if (!frame.ok()) return std::nullopt;
    uint64_t ts = frame->timestamp_ns;
    // The recheck must follow the lookup: it confirms that the frame was still committed and not
    // retired after its time was taken.
    if (!recheck(*frame).ok()) return std::nullopt;
    return ts;
  };
  std::optional<uint64_t> oldest_ts = timestamp_of(h.oldest_seq);
  std::optional<uint64_t> newest_ts =
      h.oldest_seq == h.newest_seq ? oldest_ts : timestamp_of(h.newest_seq);

  const uint64_t now = wall_clock_ns();
  // A timestamp ahead of the clock gives age 0; fractions of a millisecond are dropped, so 1999999
  // ns is 1.
  auto age_ms = [now](uint64_t ts) { return (now > ts ? now - ts : 0) / 1000000u; };
  if (oldest_ts) {
    info.oldest_time = format_timestamp_ns(*oldest_ts);
    info.oldest_age_ms = age_ms(*oldest_ts);
  }
  if (newest_ts) {
    info.newest_time = format_timestamp_ns(*newest_ts);
    info.newest_age_ms = age_ms(*newest_ts);
  }
  return info;
}

}  // namespace qrl
