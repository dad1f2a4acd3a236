// Classifying whatever lies at one ring offset, for readers without a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/frame_header.h"
#include "core/frame_ref.h"
#include "core/shared_bytes.h"

namespace qrl {

struct FrameRead {
  enum class Kind { Committed, Wrap, NotReady, Invalid };
  Kind kind = Kind::Invalid;
  FrameRef frame;      // when Committed
  uint64_t next = 0;   // when Committed: ring offset of the following entry
};

// Never fails, and never reads outside `mapping`, whatever ring_offset and ring_size say.
// Inlined: it is most of a cursor's step.
[[gnu::always_inline]] inline FrameRead read_frame_at(std::span<const uint8_t> mapping,
                                                     uint64_t ring_offset, uint64_t ring_size,
                                                     uint64_t off) {
  FrameRead out;
  if (!shared::range_inside(off, kFrameHeaderSize, ring_size)) return out;
  // The ring as named by the header may itself reach past the mapping.
  if (ring_offset > UINT64_MAX - off) return out;
  uint64_t file_off = ring_offset + off;
  if (!shared::range_inside(file_off, kFrameHeaderSize, mapping.size())) return out;
  const LoadedFrameHeader loaded = load_frame_header(mapping.data() + file_off);
  if (loaded.fault != FrameHeader::Fault::None) return out;
  const FrameHeader& header = loaded.header;
  switch (header.state) {
    case FrameState::Wrap:
      out.kind = FrameRead::Kind::Wrap;
      return out;
    case FrameState::Empty:
    case FrameState::Writing:
      out.kind = FrameRead::Kind::NotReady;
      return out;
    case FrameState::Committed:
      break;
  }
  if (!header.valid(ring_size)) return out;
  uint64_t len = frame_length(header.payload_len);
  if (!shared::range_inside(off, len, ring_size)) return out;
  uint64_t marker_off = file_off + kFrameHeaderSize + header.payload_len;
  if (!shared::range_inside(marker_off, kCommitMarkerSize, mapping.size())) return out;
  if (std::memcmp(mapping.data() + marker_off, kCommitMarker, kCommitMarkerSize) != 0) return out;
  out.kind = FrameRead::Kind::Committed;
  out.frame.payload = mapping.subspan(file_off + kFrameHeaderSize, header.payload_len);
  out.frame.seq = header.seq;
  out.frame.timestamp_ns = header.timestamp_ns;
  out.frame.flags = header.flags;
  out.frame.header_file_off = file_off;
  out.next = off + len == ring_size ? 0 : off + len;
  return out;
}

}  // namespace qrl
