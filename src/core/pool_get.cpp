// Pool::get and the re-check that every copy of a borrowed frame ends with.
#include <cstring>
#include <string>

#include "core/frame_header.h"
#include "core/pool.h"
#include "core/ring_entry.h"
#include "core/ring_search.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

Error not_found(uint64_t seq) {
  return Error::make(ErrorKind::NotFound).with_message("message not found").with_seq(seq);
}

// Each restart follows a header that changed since the previous one; a few suffice for a
// reader overtaken by appenders, and a damaged ring must not keep us searching.
constexpr int kMaxSearchRestarts = 8;

}  // namespace

Result<FrameRef> Pool::get(uint64_t seq) const {
  const std::span<const uint8_t> mapping = mapped_bytes();
  const LoadedHeader loaded = load_pool_header(mapping);
  if (loaded.fault != PoolHeader::Fault::None) {
    return PoolHeader::fault_error(loaded.fault, loaded.version);
  }
  PoolHeader h = loaded.header;
  if (h.empty() || seq < h.oldest_seq || seq > h.newest_seq) return not_found(seq);
  if (!shared::range_inside(h.ring_offset, h.ring_size, mapping.size())) {
    return make_error(ErrorKind::Corrupt, "ring exceeds storage bounds");
  }

  // The index names the number but the frame there fails its checks: reported as damage when
  // the search cannot find the message elsewhere and the pool still holds its number.
  bool indexed_damaged = false;
  {
    if (const std::optional<uint64_t> at =
            index_slot_offset(h.index_offset, h.index_capacity, seq, mapping.size())) {
      const uint8_t* slot = mapping.data() + *at;
      uint64_t slot_seq = shared::load_acquire_u64(slot + index_off::kSeq);
      uint64_t slot_off = shared::load_acquire_u64(slot + index_off::kFrameOff);
      if (slot_seq == seq && slot_off < h.ring_size) {
        const RingEntry entry = classify_entry(mapping, h.ring_offset, h.ring_size, slot_off);
        if (entry.committed() && entry.frame.seq == seq) return entry.frame;
        indexed_damaged = true;
      }
    }
  }

  const auto missing = [&]() -> Error {
    if (indexed_damaged) {
      const LoadedHeader now = load_pool_header(mapping);
      if (now.fault == PoolHeader::Fault::None && !now.header.empty() &&
          seq >= now.header.oldest_seq && seq <= now.header.newest_seq) {
        return Error::make(ErrorKind::Corrupt)
            .with_message("message " + std::to_string(seq) + " is damaged")
            .with_seq(seq);
      }
    }
    return not_found(seq);
  };
  for (int restarts = 0;;) {
    const RingSearch found = search_ring(mapping, h, seq);
    if (found.outcome == RingSearch::Outcome::Found && found.entry.frame.seq == seq) {
      return found.entry.frame;
    }
    // Appenders may have moved the ring under the search: look again under the new header.
    const LoadedHeader again = load_pool_header(mapping);
    if (again.fault != PoolHeader::Fault::None) {
      return PoolHeader::fault_error(again.fault, again.version);
    }
    const PoolHeader& now = again.header;
    if (now.empty() || seq < now.oldest_seq) return not_found(seq);
    if (now == h || ++restarts > kMaxSearchRestarts) return missing();
    h = now;
  }
}

Status Pool::recheck(const FrameRef& frame) const {
  // The caller's copy of the payload must be complete before the loads below; an appender
  // raises oldest_seq past a frame before it overwrites any of its bytes.
  shared::reader_fence();
  const std::span<const uint8_t> mapping = mapped_bytes();
  if (!shared::range_inside(frame.header_file_off, kFrameHeaderSize, mapping.size()) ||
      mapping.size() < kHeaderFieldsSize) {
    return not_found(frame.seq);
  }
  // The state word first, as decoding does; the frame must still decode, be Committed and
  // carry its number.
  const uint8_t* at = mapping.data() + frame.header_file_off;
  const uint32_t state = shared::load_acquire_u32(at + frame_off::kState);
  const uint32_t magic = shared::load_acquire_u32(at + frame_off::kMagic);
  uint32_t want_magic;
  std::memcpy(&want_magic, kFrameMagic, 4);
  if (state != static_cast<uint32_t>(FrameState::Committed) || shared::to_le(magic) != want_magic ||
      shared::load_acquire_u64(at + frame_off::kSeq) != frame.seq) {
    return not_found(frame.seq);
  }
  uint64_t oldest = shared::load_acquire_u64(mapping.data() + header_off::kOldestSeq);
  if (oldest == 0 || oldest > frame.seq) return not_found(frame.seq);
  return ok_status();
}

}  // namespace qrl
