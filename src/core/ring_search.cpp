#include "core/ring_search.h"

#include <cstring>

#include "core/pool_format.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

using Clock = std::chrono::steady_clock;

// Offsets below are "live" offsets: distances from tail_off in ring order, so that the live
// region is [0, used) whether or not it passes the end of the ring.
class LiveRing {
 public:
  LiveRing(std::span<const uint8_t> mapping, const PoolHeader& h,
           std::optional<Clock::time_point> deadline)
      : mapping_(mapping), h_(h), room_(h.ring_size - h.tail_off), deadline_(deadline) {}

  uint64_t ring_off(uint64_t d) const { return d < room_ ? h_.tail_off + d : d - room_; }

  // The largest live offset at or below d whose ring offset is a multiple of 8.
  uint64_t aligned(uint64_t d) const { return d - ring_off(d) % kFrameAlign; }

  // The first committed frame that starts in [from, to); false when there is none or the
  // deadline passed (then `stopped`). A frame header is looked at only where its magic is.
  bool scan(uint64_t from, uint64_t to, uint64_t& found_at, RingEntry& found) {
    const uint64_t ring_size = h_.ring_size;
    for (uint64_t d = from; d < to;) {
      if (deadline_ && (++looks_ % 4096) == 0 && Clock::now() >= *deadline_) {
        stopped = true;
        return false;
      }
      const uint64_t off = ring_off(d);
      if (is_gap(off, ring_size)) {
        d += ring_size - off;  // the rest of the ring holds no entry: on at ring offset 0
        continue;
      }
      // Inside the mapping: the ring is (checked by the caller), and off + 64 <= ring_size.
      if (std::memcmp(mapping_.data() + h_.ring_offset + off, kFrameMagic, 4) != 0) {
        d += kFrameAlign;
        continue;
      }
      const RingEntry e = classify_entry(mapping_, h_.ring_offset, ring_size, off);
      if (e.committed() && e.frame.seq < h_.oldest_seq) {
        // Not live: a frame evicted on an earlier lap, left behind a wrap marker where a probe
        // may land, or one retired at the tail. Taking its number would misplace the search.
        d += frame_length(e.frame.payload.size());
        continue;
      }
      if (e.committed()) {
        found_at = d;
        found = e;
        return true;
      }
      // What follows a wrap marker up to the ring's end is stale: on at ring offset 0.
      d += e.kind == RingEntry::Kind::Wrap && off != 0 ? ring_size - off : kFrameAlign;
    }
    return false;
  }

  bool stopped = false;

 private:
  std::span<const uint8_t> mapping_;
  const PoolHeader& h_;
  uint64_t room_;  // live offsets below this lie between tail_off and the ring's end
  std::optional<Clock::time_point> deadline_;
  uint64_t looks_ = 0;
};

RingSearch found(const RingEntry& e, uint64_t at) {
  return RingSearch{RingSearch::Outcome::Found, e, at};
}

}  // namespace

RingSearch search_ring(std::span<const uint8_t> mapping, const PoolHeader& h, uint64_t want,
                       std::optional<Clock::time_point> deadline) {
  const uint64_t ring_size = h.ring_size;
  if (h.empty() || ring_size == 0 || h.tail_off >= ring_size || h.head_off >= ring_size ||
      h.tail_off % kFrameAlign != 0 ||
      !shared::range_inside(h.ring_offset, ring_size, mapping.size())) {
    return RingSearch{};
  }
  LiveRing ring(mapping, h, deadline);

  // Frames starting below `lo` carry numbers below `want`; the one at `lo` is expected to carry
  // lo_seq + 1. No frame starts in [hi, used) before `best`, the lowest one seen at or above
  // `want`, expected to carry hi_seq. The numbers only steer the probes: damage or a torn
  // header can make them wrong, which costs probes, never a wrong answer.
  uint64_t lo = 0, hi = ring_bytes_used(h);
  uint64_t lo_seq = h.oldest_seq - 1, hi_seq = h.newest_seq + 1;
  RingSearch best;
  bool halve = false;
  while (lo < hi) {
    uint64_t probe = lo + (hi - lo) / 2;
    if (!halve && want > lo_seq && hi_seq > lo_seq + 1) {
      // Where the wanted frame lies if the frames in between are of equal length, half a frame
      // early so that a close guess resynchronises onto its header. Alternating with halving
      // keeps the number of probes logarithmic whatever the lengths.
      const unsigned __int128 span = hi - lo;
      const uint64_t frames = hi_seq - lo_seq - 1;
      const uint64_t before = want - lo_seq - 1;
      const uint64_t guess = static_cast<uint64_t>(span * before / frames);
      const uint64_t half_frame = static_cast<uint64_t>(span / frames / 2);
      probe = lo + (guess > half_frame ? guess - half_frame : 0);
      if (probe >= hi) probe = lo + (hi - lo) / 2;
    }
    halve = !halve;
    probe = ring.aligned(probe);
    if (probe < lo) probe = lo;

    uint64_t at = 0;
    RingEntry e;
    if (!ring.scan(probe, hi, at, e)) {
      if (ring.stopped) return RingSearch{RingSearch::Outcome::Stopped, {}, 0};
      hi = probe;  // nothing starts in [probe, hi): what lies at hi is still the best
      continue;
    }
    const uint64_t seq = e.frame.seq;
    if (seq == want) return found(e, ring.ring_off(at));
    if (seq > want) {
      best = found(e, ring.ring_off(at));
      hi = probe;
      hi_seq = seq;
    } else {
      lo = at + frame_length(e.frame.payload.size());
      lo_seq = seq;
    }
  }
  if (best.outcome == RingSearch::Outcome::Found) return best;

  // The newest frame is counted before head_off moves past it: it may still start there.
  uint64_t at = 0;
  const RingEntry e = classify_entry_skipping_wrap(mapping, h.ring_offset, ring_size, h.head_off, at);
  if (e.committed() && e.frame.seq >= want && e.frame.seq <= h.newest_seq) return found(e, at);
  return RingSearch{};
}

}  // namespace qrl
