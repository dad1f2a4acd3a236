#include "core/cursor.h"

#include "core/frame_header.h"
#include "core/pool.h"
#include "core/ring_entry.h"
#include "core/ring_search.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

CursorStep pending() { return CursorStep{CursorStep::Kind::Pending, {}}; }

bool outside_live_region(const PoolHeader& h, uint64_t pos) {
  if (pos >= h.ring_size) return true;
  if (h.head_off > h.tail_off) return pos < h.tail_off || pos >= h.head_off;
  if (h.head_off < h.tail_off) return pos >= h.head_off && pos < h.tail_off;
  return false;  // a full ring: every position inside it is live
}

}  // namespace

CursorStep Cursor::reset_to_tail(const PoolHeader& h, uint64_t invalid_at) {
  position_ = h.tail_off;
  last_seq_ = 0;
  reset_header_ = h;
  reset_invalid_at_ = invalid_at;
  return CursorStep{CursorStep::Kind::Reset, {}};
}

CursorStep Cursor::invalid(const PoolHeader& h, uint64_t at) {
  // Meeting again, under an unchanged header, the entry that made us reset: a second reset
  // would lead back to it, so wait for the header to change instead of spinning.
  if (reset_header_.has_value() && *reset_header_ == h && reset_invalid_at_ == at) {
    halted_ = true;
    return pending();
  }
  return reset_to_tail(h, at);
}

Cursor Cursor::seek(const Pool& pool, const PoolHeader& h, uint64_t seq) {
  if (h.empty() || seq <= h.oldest_seq) return Cursor(h.tail_off, 0);
  const RingSearch found = search_ring(pool.mapped_bytes(), h, seq);
  if (found.outcome != RingSearch::Outcome::Found) return Cursor(h.tail_off, 0);
  return Cursor(found.at, found.entry.frame.seq - 1);
}

void Cursor::drop_torn_frame() {
  position_ = UINT64_MAX;  // outside every ring: the next call resets to the tail
  last_seq_ = 0;
}

Result<CursorStep> Cursor::next(const Pool& pool) {
  halted_ = false;
  const std::span<const uint8_t> mapping = pool.mapped_bytes();
  const LoadedHeader loaded = load_pool_header(mapping);
  if (loaded.fault != PoolHeader::Fault::None) {
    return PoolHeader::fault_error(loaded.fault, loaded.version);
  }
  const PoolHeader& h = loaded.header;
  if (h.empty()) return pending();
  if (last_seq_ != 0 && last_seq_ >= h.newest_seq) return pending();
  if (h.ring_size == 0) return make_error(ErrorKind::Corrupt, "ring size is zero");
  if (!shared::range_inside(h.ring_offset, h.ring_size, mapping.size())) {
    return make_error(ErrorKind::Corrupt, "ring exceeds storage bounds");
  }
  const bool full = h.head_off == h.tail_off;
  if (!(!full && position_ == h.head_off) && outside_live_region(h, position_)) {
    // Nothing was looked at: the entry at the tail has not been seen to be invalid yet, and
    // one look may catch an appender overwriting the frame it has just retired there.
    return reset_to_tail(h, kNothingSeen);
  }

  const uint64_t expected = last_seq_ != 0 ? last_seq_ + 1 : h.oldest_seq;
  // A reader starting at the tail may meet frames that an appender has already retired by
  // raising oldest_seq but not yet left behind by moving tail_off: it steps over them.
  const bool from_tail = last_seq_ == 0 && position_ == h.tail_off;
  const uint64_t max_steps = h.ring_size / kMinEntrySize + 2;
  uint64_t pos = position_;
  for (uint64_t step = 0;; ++step) {
    // At the head an appender may be writing: only the frame expected next, already counted
    // by newest_seq (published before head_off moves), is taken there.
    const bool at_head = !full && pos == h.head_off;
    uint64_t at;
    const RingEntry entry = classify_entry_skipping_wrap(mapping, h.ring_offset, h.ring_size, pos, at);
    // The ring emptied for the frame expected next: it is written at the tail, not the head.
    const bool emptied_for_next = at_head && last_seq_ != 0 && h.oldest_seq == expected;
    // newest_seq already past the number expected at the head: that frame was committed there
    // and published, then evicted while the cursor stood still, and the head has come round
    // to its place again. What lies there is not ours, and waiting for it would last until
    // the next append; a reset finds the messages held now.
    const bool lapped_at_head = at_head && last_seq_ != 0 && h.newest_seq > expected;
    if (!entry.committed()) {
      if (emptied_for_next || lapped_at_head) return invalid(h, at);
      if (at_head) return pending();
      if (entry.kind == RingEntry::Kind::Uncommitted) {
        position_ = at;
        return pending();
      }
      // An append that empties the ring stores oldest_seq = newest_seq before it writes that
      // frame over the retired ones, and moves tail_off to it only once it is committed: from
      // the tail to the head, everything may be in the middle of being overwritten, however
      // often it is looked at under this header. Wait for the publish (or for the recovery of
      // a dead appender's state) rather than take it for damage.
      if (from_tail && h.oldest_seq == h.newest_seq) return pending();
      // A wrap marker at ring offset 0 (an appender never writes one there) or damage.
      return invalid(h, at);
    }
    const uint64_t seq = entry.frame.seq;
    if (seq > h.newest_seq) {
      // Committed, but the header does not name it yet. Away from the head the cursor may
      // wait right there; at the head it stays put, as what follows the head is only known
      // once newest_seq counts it.
      if (!at_head) position_ = at;
      return pending();
    }
    if (at_head && seq != expected) {
      return emptied_for_next || lapped_at_head ? invalid(h, at) : pending();
    }
    // Frames lie in ring order with consecutive numbers, so only the expected one is ours; any
    // other means the ring moved under us (we were lapped, or started mid-ring), except at the
    // tail: below oldest_seq a retired frame, above it a tail that moved before oldest_seq was
    // raised (the order of older appenders), whose first frame is then the oldest.
    if (seq == expected || (from_tail && seq > expected)) {
      position_ = entry.next;
      last_seq_ = seq;
      return CursorStep{CursorStep::Kind::Frame, entry.frame};
    }
    if (from_tail && seq < expected && step < max_steps) {
      pos = entry.next;
      continue;
    }
    return invalid(h, at);
  }
}

}  // namespace qrl
