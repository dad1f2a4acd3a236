// The 64-byte header in front of every frame and every wrap marker in the ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/result.h"
#include "core/shared_bytes.h"

namespace qrl {

inline constexpr uint64_t kFrameHeaderSize = 64;
inline constexpr uint64_t kCommitMarkerSize = 8;
inline constexpr uint64_t kMaxPayload = 268435456;  // 2^28, whatever the ring size
inline constexpr char kFrameMagic[4] = {'F', 'R', 'M', '1'};
inline constexpr char kCommitMarker[8] = {'Q', 'R', 'L', 'N', 'C', 'M', 'I', 'T'};

enum class FrameState : uint32_t { Empty = 0, Writing = 1, Committed = 2, Wrap = 3 };

namespace frame_off {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kState = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kSeq = 16;
inline constexpr size_t kTimestamp = 24;
inline constexpr size_t kPayloadLen = 32;
inline constexpr size_t kPayloadLenXor = 36;
}  // namespace frame_off

// Length of a frame carrying n payload bytes: header, payload and commit marker, padded to 8.
// n must not exceed 2^64 - 80.
constexpr uint64_t frame_length(uint64_t n) { return (n + 79) & ~uint64_t{7}; }

// Largest payload that validation accepts in a ring of ring_size bytes.
constexpr uint64_t max_payload_for_ring(uint64_t ring_size) {
  uint64_t room = ring_size < 72 ? 0 : ring_size - 72;
  return room < kMaxPayload ? room : kMaxPayload;
}

struct FrameHeader {
  FrameState state = FrameState::Empty;
  uint32_t flags = 0;
  uint32_t header_len = 0;
  uint64_t seq = 0;
  uint64_t timestamp_ns = 0;
  uint32_t payload_len = 0;
  uint32_t payload_len_xor = 0;

  // Loads the state word first with acquire ordering, so that a Committed state read here
  // implies the payload and commit marker stored before it are visible.
  static Result<FrameHeader> decode(std::span<const uint8_t> bytes);
  static Status validate(const FrameHeader& header, uint64_t ring_size);

  // decode and validate without building a Result, for the readers' every step:
  // load_frame_header (below) reports what decode would fail on; valid passes where validate
  // passes.
  enum class Fault : uint8_t { None, BadMagic, BadState };
  bool valid(uint64_t ring_size) const {
    return header_len == kFrameHeaderSize && (payload_len ^ payload_len_xor) == 0xFFFFFFFFu &&
           payload_len <= max_payload_for_ring(ring_size);
  }

  static FrameHeader wrap_marker();
  static FrameHeader for_payload(uint64_t seq, uint64_t timestamp_ns, uint32_t payload_len,
                                 FrameState state);

  // Stores the 64 bytes: bytes 16 to 63 first, then the first 16 bytes (magic, state, flags,
  // header length) with the state word last and released, so a reader that sees the new
  // state sees the fields behind it.
  void store(uint8_t* at) const;
};

struct LoadedFrameHeader {
  FrameHeader::Fault fault = FrameHeader::Fault::None;
  FrameHeader header;  // when fault is None
};

// The 64 bytes at `p`, as FrameHeader::decode reads them. Built once from locals, so that no
// stores precede the loads.
[[gnu::always_inline]] inline LoadedFrameHeader load_frame_header(const uint8_t* p) {
  using shared::load_acquire_u32;
  using shared::load_acquire_u64;
  using Fault = FrameHeader::Fault;
  // The word holding magic and state is loaded first and with acquire ordering.
  const uint32_t state = load_acquire_u32(p + frame_off::kState);
  const uint32_t magic = load_acquire_u32(p + frame_off::kMagic);
  uint32_t want_magic;
  std::memcpy(&want_magic, kFrameMagic, 4);
  if (shared::to_le(magic) != want_magic) return LoadedFrameHeader{Fault::BadMagic, {}};
  if (state >= 4) return LoadedFrameHeader{Fault::BadState, {}};
  const uint32_t flags = load_acquire_u32(p + frame_off::kFlags);
  const uint32_t header_len = load_acquire_u32(p + frame_off::kHeaderLen);
  const uint64_t seq = load_acquire_u64(p + frame_off::kSeq);
  const uint64_t timestamp_ns = load_acquire_u64(p + frame_off::kTimestamp);
  const uint32_t payload_len = load_acquire_u32(p + frame_off::kPayloadLen);
  const uint32_t payload_len_xor = load_acquire_u32(p + frame_off::kPayloadLenXor);
  return LoadedFrameHeader{Fault::None,
                           FrameHeader{static_cast<FrameState>(state), flags, header_len, seq,
                                       timestamp_ns, payload_len, payload_len_xor}};
}

}  // namespace qrl
