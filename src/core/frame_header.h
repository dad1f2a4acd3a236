// The 64-byte header in front of every frame and every wrap marker in the ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/pool_format.h"
#include "core/result.h"
#include "core/shared_bytes.h"

namespace qrl {

// Why the bytes at a ring offset are not a committed frame or a wrap marker, in the order in
// which they are checked. Every reader of the ring classifies entries with these (ring_entry.h),
// so that readers, the appender's planner, the re-check and the doctor cannot disagree.
enum class FrameFault : uint8_t {
  None,
  TooShort,        // fewer than 64 bytes from the offset to the end of the ring (or input)
  OutsideMapping,  // the ring as the header names it reaches past the mapped file
  BadMagic,
  BadState,        // state 4 or above
  BadHeaderLen,
  LengthCheck,     // payload_len ^ payload_len_xor is not all ones
  TooLong,         // payload_len above what the ring can hold
  PastRing,        // the frame runs past the end of the ring
  NoCommitMarker,
};

// The engine's own text for a fault, as FrameHeader::decode and validate report it.
const char* frame_fault_message(FrameFault fault);
inline Error frame_fault_error(FrameFault fault) {
  return make_error(ErrorKind::Corrupt, frame_fault_message(fault));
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

  // What validate checks, as a fault: BadHeaderLen, LengthCheck, TooLong or None.
  FrameFault field_fault(uint64_t ring_size) const {
    if (header_len != kFrameHeaderSize) return FrameFault::BadHeaderLen;
    if ((payload_len ^ payload_len_xor) != kPayloadLenXorMask) return FrameFault::LengthCheck;
    if (payload_len > max_payload_for_ring(ring_size)) return FrameFault::TooLong;
    return FrameFault::None;
  }

  static FrameHeader wrap_marker();
  static FrameHeader for_payload(uint64_t seq, uint64_t timestamp_ns, uint32_t payload_len,
                                 FrameState state);

  // Stores the 64 bytes: bytes 16 to 63 first, then the first 16 bytes (magic, state, flags,
  // header length) with the state word last and released, so a reader that sees the new
  // state sees the fields behind it. A state other than Committed is also stored first, so
  // that the bytes stop reading as a committed frame before anything else changes.
  void store(uint8_t* at) const;
};

struct LoadedFrameHeader {
  FrameFault fault = FrameFault::None;  // None, BadMagic or BadState
  FrameHeader header;                   // when fault is None
};

// The 64 bytes at `p`, as FrameHeader::decode reads them. Built once from locals, so that no
// stores precede the loads.
[[gnu::always_inline]] inline LoadedFrameHeader load_frame_header(const uint8_t* p) {
  using shared::load_acquire_u32;
  using shared::load_acquire_u64;
  // The word holding magic and state is loaded first and with acquire ordering.
  const uint32_t state = load_acquire_u32(p + frame_off::kState);
  const uint32_t magic = load_acquire_u32(p + frame_off::kMagic);
  uint32_t want_magic;
  std::memcpy(&want_magic, kFrameMagic, 4);
  if (shared::to_le(magic) != want_magic) return LoadedFrameHeader{FrameFault::BadMagic, {}};
  if (state >= kFrameStateCount) return LoadedFrameHeader{FrameFault::BadState, {}};
  const uint32_t flags = load_acquire_u32(p + frame_off::kFlags);
  const uint32_t header_len = load_acquire_u32(p + frame_off::kHeaderLen);
  const uint64_t seq = load_acquire_u64(p + frame_off::kSeq);
  const uint64_t timestamp_ns = load_acquire_u64(p + frame_off::kTimestamp);
  const uint32_t payload_len = load_acquire_u32(p + frame_off::kPayloadLen);
  const uint32_t payload_len_xor = load_acquire_u32(p + frame_off::kPayloadLenXor);
  return LoadedFrameHeader{FrameFault::None,
                           FrameHeader{static_cast<FrameState>(state), flags, header_len, seq,
                                       timestamp_ns, payload_len, payload_len_xor}};
}

}  // namespace qrl
