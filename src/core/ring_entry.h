// The one classifier of whatever lies at a ring offset: readers, the planner, the re-check,
// recovery and the doctor all ask it, so they cannot disagree about a frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/frame_header.h"
#include "core/frame_ref.h"
#include "core/pool_format.h"
#include "core/shared_bytes.h"

namespace qrl {

struct RingEntry {
  enum class Kind : uint8_t {
    Committed,    // a frame readers may take
    Wrap,         // a wrap marker: the next entry is at ring offset 0
    Uncommitted,  // a frame header in state Empty or Writing: nothing there yet
    Invalid,      // `fault` says why
  };
  Kind kind = Kind::Invalid;
  FrameFault fault = FrameFault::None;
  FrameState state = FrameState::Empty;  // when the header decoded
  FrameRef frame;                        // when Committed
  uint64_t next = 0;  // when Committed: ring offset of the following entry (0 at the ring's end)

  bool committed() const { return kind == Kind::Committed; }
};

// Never fails, and never reads outside `mapping`, whatever ring_offset and ring_size say.
// Checks, in order: room for a header before the ring's end, the header inside the mapping,
// magic, state (Empty and Writing stop here), the header fields, then for a committed frame
// that it ends inside the ring and carries its commit marker. Inlined: it is most of a
// cursor's step.
[[gnu::always_inline]] inline RingEntry classify_entry(std::span<const uint8_t> mapping,
                                                      uint64_t ring_offset, uint64_t ring_size,
                                                      uint64_t off) {
  RingEntry out;
  auto invalid = [&out](FrameFault fault) {
    out.kind = RingEntry::Kind::Invalid;
    out.fault = fault;
    return out;
  };
  if (!shared::range_inside(off, kFrameHeaderSize, ring_size)) return invalid(FrameFault::TooShort);
  // The ring as named by the header may itself reach past the mapping.
  if (ring_offset > UINT64_MAX - off) return invalid(FrameFault::OutsideMapping);
  const uint64_t file_off = ring_offset + off;
  if (!shared::range_inside(file_off, kFrameHeaderSize, mapping.size())) {
    return invalid(FrameFault::OutsideMapping);
  }
  const LoadedFrameHeader loaded = load_frame_header(mapping.data() + file_off);
  if (loaded.fault != FrameFault::None) return invalid(loaded.fault);
  const FrameHeader& header = loaded.header;
  out.state = header.state;
  if (header.state == FrameState::Empty || header.state == FrameState::Writing) {
    out.kind = RingEntry::Kind::Uncommitted;
    return out;
  }
  const FrameFault field_fault = header.field_fault(ring_size);
  if (field_fault != FrameFault::None) return invalid(field_fault);
  if (header.state == FrameState::Wrap) {
    out.kind = RingEntry::Kind::Wrap;
    return out;
  }
  const uint64_t len = frame_length(header.payload_len);
  if (!shared::range_inside(off, len, ring_size)) return invalid(FrameFault::PastRing);
  const uint64_t marker_off = file_off + kFrameHeaderSize + header.payload_len;
  if (!shared::range_inside(marker_off, kCommitMarkerSize, mapping.size())) {
    return invalid(FrameFault::OutsideMapping);
  }
  if (std::memcmp(mapping.data() + marker_off, kCommitMarker, kCommitMarkerSize) != 0) {
    return invalid(FrameFault::NoCommitMarker);
  }
  // The header once more, now that its fields and the marker are read. The first load may
  // have paired the Committed state of the frame that stood here with fields of one an
  // appender is writing over it (Writing is stored first, then the fields), and the marker
  // found at that length may be the old frame's. Loaded again unchanged, the header is the
  // final one: its Committed state was stored after the payload, which is then all there.
  const LoadedFrameHeader again = load_frame_header(mapping.data() + file_off);
  const FrameHeader& h2 = again.header;
  if (again.fault != FrameFault::None || h2.state != header.state || h2.seq != header.seq ||
      h2.timestamp_ns != header.timestamp_ns || h2.payload_len != header.payload_len ||
      h2.payload_len_xor != header.payload_len_xor || h2.flags != header.flags ||
      h2.header_len != header.header_len) {
    out.kind = RingEntry::Kind::Uncommitted;
    out.state = FrameState::Writing;
    return out;
  }
  out.kind = RingEntry::Kind::Committed;
  out.frame.payload = mapping.subspan(file_off + kFrameHeaderSize, header.payload_len);
  out.frame.seq = header.seq;
  out.frame.timestamp_ns = header.timestamp_ns;
  out.frame.flags = header.flags;
  out.frame.header_file_off = file_off;
  out.next = off + len == ring_size ? 0 : off + len;
  return out;
}

// The first entry at or after ring offset off that is not a wrap marker or a gap, following
// at most one passage to ring offset 0; `at` receives where it was found.
[[gnu::always_inline]] inline RingEntry classify_entry_skipping_wrap(
    std::span<const uint8_t> mapping, uint64_t ring_offset, uint64_t ring_size, uint64_t off,
    uint64_t& at) {
  at = off;
  if (off != 0 && is_gap(off, ring_size)) at = 0;
  RingEntry entry = classify_entry(mapping, ring_offset, ring_size, at);
  if (entry.kind == RingEntry::Kind::Wrap && at != 0) {
    at = 0;
    entry = classify_entry(mapping, ring_offset, ring_size, 0);
  }
  return entry;
}

}  // namespace qrl
