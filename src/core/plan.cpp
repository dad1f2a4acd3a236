#include "core/plan.h"

#include "core/frame_header.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

Error corrupt(const char* message) { return make_error(ErrorKind::Corrupt, message); }

// The entry at ring offset t, known to start 64 or more bytes before the end of the ring.
struct TailEntry {
  FrameState state;
  uint64_t next;  // for a committed frame: t + its length, 0 when that is the ring's end
  uint64_t seq;
};

Result<TailEntry> read_tail_entry(std::span<const uint8_t> mapping, uint64_t ring_offset,
                                  uint64_t ring_size, uint64_t t) {
  if (ring_offset > UINT64_MAX - t ||
      !shared::range_inside(ring_offset + t, kFrameHeaderSize, mapping.size())) {
    return corrupt("ring exceeds storage bounds");
  }
  QRLN_TRY_ASSIGN(FrameHeader h, FrameHeader::decode(mapping.subspan(ring_offset + t, kFrameHeaderSize)));
  QRLN_TRY(FrameHeader::validate(h, ring_size));
  if (h.state == FrameState::Wrap) return TailEntry{h.state, 0, 0};
  if (h.state != FrameState::Committed) return corrupt("invalid tail frame state");
  uint64_t len = frame_length(h.payload_len);
  // A committed frame must lie inside the ring; stepping over its end would leave the ring.
  if (!shared::range_inside(t, len, ring_size)) return corrupt("tail frame exceeds ring");
  uint64_t end = t + len;
  return TailEntry{h.state, end == ring_size ? 0 : end, h.seq};
}

}  // namespace

Result<uint64_t> compute_tail_next_off(std::span<const uint8_t> mapping, uint64_t ring_offset,
                                       uint64_t ring_size, uint64_t t) {
  if (t > ring_size || ring_size - t < kFrameHeaderSize) return uint64_t{0};  // a gap
  QRLN_TRY_ASSIGN(TailEntry entry, read_tail_entry(mapping, ring_offset, ring_size, t));
  return entry.next;
}

Result<AppendPlan> plan_append(const PoolHeader& header, std::span<const uint8_t> mapping,
                               uint64_t n) {
  const uint64_t R = header.ring_size;
  const uint64_t H = header.head_off;
  const uint64_t T = header.tail_off;
  const uint64_t N = header.tail_next_off;
  const uint64_t O = header.oldest_seq;
  const uint64_t W = header.newest_seq;

  if (n > 0xFFFFFFFFu) return make_error(ErrorKind::Usage, "payload too large");
  if (R == 0) return corrupt("ring size is zero");
  if (!shared::range_inside(header.ring_offset, R, mapping.size())) {
    return corrupt("ring exceeds storage bounds");
  }
  if (n > max_payload_for_ring(R)) return make_error(ErrorKind::Usage, "payload exceeds ring capacity");
  const uint64_t L = frame_length(n);
  if (L > R) return make_error(ErrorKind::Usage, "frame larger than ring");
  if (H >= R || T >= R) return corrupt("head/tail out of range");
  if (O == 0 && H != T) return corrupt("empty pool head/tail mismatch");

  const uint64_t D = R - H;
  const bool needs_wrap = D < L;
  const uint64_t X = D < 64 ? D : 64;

  uint64_t t = T;
  uint64_t o = O;
  uint64_t c = N;
  // Every eviction moves the tail forward by at least 64 bytes or back to 0, so a sound ring
  // empties within this many steps; a damaged one whose frames never lead back to the head
  // must not keep us here.
  const uint64_t max_evictions = R / 64 + 2;
  uint64_t evictions = 0;
  for (;;) {
    uint64_t used;
    if (t != H) {
      used = H > t ? H - t : H + R - t;
    } else {
      used = o != 0 ? R : 0;
    }
    const uint64_t free_bytes = R - used;
    const uint64_t required = (o != 0 && needs_wrap) ? L + X : L;
    if (free_bytes >= required && (D >= L || o == 0 || t >= L)) break;
    if (o == 0 || evictions == max_evictions) return make_error(ErrorKind::Busy, "unable to make space");
    ++evictions;

    bool evicted = false;
    if (c != 0 && c % 8 == 0 && c < R && R - c >= 64) {
      if (c == t && c == H) {
        evicted = true;  // the single remaining frame fills the whole ring
      } else if (c > t && c - t >= 64 && (c - t) % 8 == 0) {
        t = c;
        o = o + 1;
        evicted = true;
      }
    }
    if (!evicted) {
      if (R - t < 64) {
        t = 0;  // a gap
      } else {
        QRLN_TRY_ASSIGN(TailEntry entry, read_tail_entry(mapping, header.ring_offset, R, t));
        t = entry.next;
        if (entry.state == FrameState::Committed) o = entry.seq + 1;
      }
    }
    if (t == H) {
      o = 0;
      c = H;
    } else {
      c = 0;
    }
  }

  AppendPlan plan;
  plan.frame_off = needs_wrap ? 0 : H;
  plan.frame_len = L;
  plan.seq = W + 1;
  plan.wrap_marker = needs_wrap && D >= 64;
  plan.wrap_off = H;
  plan.evicts = evictions != 0;
  plan.empties = plan.evicts && o == 0;
  plan.header = header;
  PoolHeader& out = plan.header;
  out.newest_seq = plan.seq;
  out.head_off = plan.frame_off + L == R ? 0 : plan.frame_off + L;
  out.tail_off = o != 0 ? t : plan.frame_off;
  out.oldest_seq = o != 0 ? o : plan.seq;
  if (o == 0) {
    out.tail_next_off = out.head_off;
  } else if (t == T) {
    out.tail_next_off = N;
  } else {
    QRLN_TRY_ASSIGN(out.tail_next_off, compute_tail_next_off(mapping, header.ring_offset, R, t));
  }
  return plan;
}

}  // namespace qrl
