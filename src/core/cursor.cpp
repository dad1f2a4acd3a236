#include "core/cursor.h"

#include "core/frame_header.h"
#include "core/pool.h"
#include "core/read_frame.h"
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
  if (reset_header_.has_value() && *reset_header_ == h && reset_invalid_at_ == at) return pending();
  return reset_to_tail(h, at);
}

void Cursor::drop_torn_frame() {
  position_ = UINT64_MAX;  // outside every ring: the next call resets to the tail
  last_seq_ = 0;
}

Result<CursorStep> Cursor::next(const Pool& pool) {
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
  if (h.head_off != h.tail_off && position_ == h.head_off) return pending();

  if (outside_live_region(h, position_)) return invalid(h, h.tail_off);

  // Fewer than 64 bytes before the end of the ring hold no entry (a gap): like a wrap marker,
  // it continues at ring offset 0.
  uint64_t pos = position_;
  if (pos != 0 && h.ring_size - pos < kFrameHeaderSize) pos = 0;
  FrameRead read;
  for (;;) {
    read = read_frame_at(mapping, h.ring_offset, h.ring_size, pos);
    if (read.kind != FrameRead::Kind::Wrap) break;
    // The appender never writes a wrap marker at 0 (a frame always fits there).
    if (pos == 0) return invalid(h, pos);
    pos = 0;
  }
  switch (read.kind) {
    case FrameRead::Kind::NotReady:
      position_ = pos;
      return pending();
    case FrameRead::Kind::Invalid:
    case FrameRead::Kind::Wrap:
      return invalid(h, pos);
    case FrameRead::Kind::Committed:
      break;
  }
  // Frames lie in ring order with consecutive numbers, so only the expected one is ours; any
  // other means the ring moved under us (we were lapped, or started mid-ring).
  const uint64_t seq = read.frame.seq;
  if (seq > h.newest_seq) {
    position_ = pos;
    return pending();  // committed, but the header does not name it yet
  }
  const uint64_t expected = last_seq_ != 0 ? last_seq_ + 1 : h.oldest_seq;
  if (seq != expected) return invalid(h, pos);
  position_ = read.next;
  last_seq_ = seq;
  return CursorStep{CursorStep::Kind::Frame, read.frame};
}

}  // namespace qrl
