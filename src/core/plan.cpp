#include "core/plan.h"

#include "core/pool_format.h"
#include "core/ring_entry.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

Error corrupt(const char* message) { return make_error(ErrorKind::Corrupt, message); }

// The entry at the tail, known to start kMinEntrySize or more bytes before the end of the
// ring: a committed frame or a wrap marker, anything else is damage.
struct TailEntry {
  FrameState state;
  uint64_t next;  // for a committed frame: t + its length, 0 when that is the ring's end
  uint64_t seq;
};

Result<TailEntry> read_tail_entry(std::span<const uint8_t> mapping, uint64_t ring_offset,
                                  uint64_t ring_size, uint64_t t) {
  const RingEntry entry = classify_entry(mapping, ring_offset, ring_size, t);
  switch (entry.kind) {
    case RingEntry::Kind::Wrap:
      return TailEntry{FrameState::Wrap, 0, 0};
    case RingEntry::Kind::Committed:
      return TailEntry{FrameState::Committed, entry.next, entry.frame.seq};
    case RingEntry::Kind::Uncommitted:
      return corrupt("invalid tail frame state");
    case RingEntry::Kind::Invalid:
      break;
  }
  // A committed frame must lie inside the ring; stepping over its end would leave the ring.
  if (entry.fault == FrameFault::PastRing) return corrupt("tail frame exceeds ring");
  return frame_fault_error(entry.fault);
}

}  // namespace

Result<uint64_t> compute_tail_next_off(std::span<const uint8_t> mapping, uint64_t ring_offset,
                                       uint64_t ring_size, uint64_t t) {
  if (is_gap(t, ring_size)) return uint64_t{0};
  QRLN_TRY_ASSIGN(TailEntry entry, read_tail_entry(mapping, ring_offset, ring_size, t));
  return entry.next;
}

Result<AppendPlan> plan_append(const PoolHeader& header, std::span<const uint8_t> mapping,
                               uint64_t payload_len) {
  const uint64_t ring_size = header.ring_size;
  const uint64_t head = header.head_off;

  if (payload_len > 0xFFFFFFFFu) return make_error(ErrorKind::Usage, "payload too large");
  if (ring_size == 0) return corrupt("ring size is zero");
  if (!shared::range_inside(header.ring_offset, ring_size, mapping.size())) {
    return corrupt("ring exceeds storage bounds");
  }
  if (payload_len > max_payload_for_ring(ring_size)) {
    return make_error(ErrorKind::Usage, "payload exceeds ring capacity");
  }
  const uint64_t frame_len = frame_length(payload_len);
  if (frame_len > ring_size) return make_error(ErrorKind::Usage, "frame larger than ring");
  if (head >= ring_size || header.tail_off >= ring_size) return corrupt("head/tail out of range");
  if (header.empty() && head != header.tail_off) return corrupt("empty pool head/tail mismatch");

  // The frame goes at the head, or at ring offset 0 when it does not fit before the end of the
  // ring; then the rest of the ring from the head (a wrap marker, or a gap when it is shorter
  // than a frame header) is given up too.
  const uint64_t room_to_end = ring_size - head;
  const bool needs_wrap = room_to_end < frame_len;
  const uint64_t wrap_cost = room_to_end < kMinEntrySize ? room_to_end : kMinEntrySize;

  // The tail as evictions move it: its offset, the oldest live number (0 once the ring is
  // empty) and the known offset of the entry after it (0 when unknown).
  uint64_t tail = header.tail_off;
  uint64_t oldest = header.oldest_seq;
  uint64_t tail_next = header.tail_next_off;
  // Every eviction moves the tail forward by at least kMinEntrySize bytes or back to 0, so a
  // sound ring empties within this many steps; a damaged one whose frames never lead back to
  // the head must not keep us here.
  const uint64_t max_evictions = ring_size / kMinEntrySize + 2;
  uint64_t evictions = 0;
  for (;;) {
    uint64_t used;
    if (tail != head) {
      used = head > tail ? head - tail : head + ring_size - tail;
    } else {
      used = oldest != 0 ? ring_size : 0;  // equal offsets: a full ring, or an empty one
    }
    const uint64_t free_bytes = ring_size - used;
    // A wrap into a non-empty ring also spends the bytes from the head to the ring's end.
    const uint64_t required = (oldest != 0 && needs_wrap) ? frame_len + wrap_cost : frame_len;
    // After a wrap the frame lands at 0, so the tail must lie beyond the frame's end there.
    const bool wrapped_frame_fits = !needs_wrap || oldest == 0 || tail >= frame_len;
    if (free_bytes >= required && wrapped_frame_fits) break;
    if (oldest == 0 || evictions == max_evictions) {
      return make_error(ErrorKind::Busy, "unable to make space");
    }
    ++evictions;

    // Evict the entry at the tail. The header's tail_next_off saves reading the tail frame when
    // it is known and plausible (aligned, inside the ring, at least one header further on).
    bool evicted = false;
    const bool next_known = tail_next != 0 && tail_next % kFrameAlign == 0 &&
                            tail_next < ring_size && !is_gap(tail_next, ring_size);
    if (next_known) {
      if (tail_next == tail && tail_next == head) {
        evicted = true;  // the single remaining frame fills the whole ring
      } else if (tail_next > tail && tail_next - tail >= kMinEntrySize &&
                 (tail_next - tail) % kFrameAlign == 0) {
        tail = tail_next;
        oldest = oldest + 1;
        evicted = true;
      }
    }
    if (!evicted) {
      if (is_gap(tail, ring_size)) {
        tail = 0;
      } else {
        QRLN_TRY_ASSIGN(TailEntry entry, read_tail_entry(mapping, header.ring_offset, ring_size, tail));
        tail = entry.next;
        if (entry.state == FrameState::Committed) oldest = entry.seq + 1;
      }
    }
    // Reaching the head empties the ring; only the first step may use the header's hint.
    if (tail == head) {
      oldest = 0;
      tail_next = head;
    } else {
      tail_next = 0;
    }
  }

  AppendPlan plan;
  plan.frame_off = needs_wrap ? 0 : head;
  plan.frame_len = frame_len;
  plan.seq = header.newest_seq + 1;
  plan.wrap_marker = needs_wrap && room_to_end >= kMinEntrySize;
  plan.wrap_off = head;
  plan.evicts = evictions != 0;
  plan.empties = plan.evicts && oldest == 0;
  plan.header = header;
  PoolHeader& out = plan.header;
  out.newest_seq = plan.seq;
  out.head_off = plan.frame_off + frame_len == ring_size ? 0 : plan.frame_off + frame_len;
  out.tail_off = oldest != 0 ? tail : plan.frame_off;
  out.oldest_seq = oldest != 0 ? oldest : plan.seq;
  if (oldest == 0) {
    out.tail_next_off = out.head_off;
  } else if (tail == header.tail_off) {
    out.tail_next_off = header.tail_next_off;
  } else {
    QRLN_TRY_ASSIGN(out.tail_next_off, compute_tail_next_off(mapping, header.ring_offset, ring_size, tail));
  }
  return plan;
}

}  // namespace qrl
