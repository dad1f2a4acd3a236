// An in-memory pool image without index, for tests that lay out frames by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/frame_header.h"
#include "core/pool_header.h"

namespace qrl::testing {

struct RingImage {
  explicit RingImage(uint64_t ring_size) : bytes(kHeaderSize + ring_size, 0) {
    header.file_size = bytes.size();
    header.index_offset = kIndexOffset;
    header.ring_offset = kHeaderSize;
    header.ring_size = ring_size;
  }

  uint8_t* ring() { return bytes.data() + kHeaderSize; }

  // A frame with n payload bytes at ring offset off; returns its end.
  uint64_t frame(uint64_t off, uint64_t seq, uint32_t n, FrameState state = FrameState::Committed) {
    FrameHeader::for_payload(seq, seq * 1000, n, state).store(ring() + off);
    std::memset(ring() + off + kFrameHeaderSize, static_cast<int>(seq & 0xFF), n);
    std::memcpy(ring() + off + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize);
    return off + frame_length(n);
  }
  void wrap(uint64_t off) { FrameHeader::wrap_marker().store(ring() + off); }

  void set(uint64_t head, uint64_t tail, uint64_t tail_next, uint64_t oldest, uint64_t newest) {
    header.head_off = head;
    header.tail_off = tail;
    header.tail_next_off = tail_next;
    header.oldest_seq = oldest;
    header.newest_seq = newest;
  }

  // Writes the header into the image, as an appender would.
  void publish() {
    alignas(8) uint8_t fresh[kHeaderSize];
    PoolHeader blank = header;
    blank.encode_new(std::span<uint8_t, kHeaderSize>(fresh, kHeaderSize));
    std::memcpy(bytes.data(), fresh, kHeaderSize);
  }

  std::vector<uint8_t> bytes;
  PoolHeader header;
};

}  // namespace qrl::testing
