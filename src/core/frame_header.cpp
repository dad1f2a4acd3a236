/*
 * Turns frame headers into bytes of the ring and back, and names the faults found on the way.
 * Reading has two stages: decode accepts any header with the right magic and a known state, and
 * validate then checks the length fields against the ring size. Writing starts from for_payload,
 * which fills in the derived fields, and ends in store, whose order of stores lets readers run at
 * the same time.
 */
#include "core/frame_header.h"

#include <cstring>

#include "core/shared_bytes.h"

namespace qrl {

const char* frame_fault_message(FrameFault fault) {
  switch (fault) {
    case FrameFault::None: return "no frame fault";
    case FrameFault::TooShort: return "frame header too small";
    case FrameFault::OutsideMapping: return "ring exceeds storage bounds";
    case FrameFault::BadMagic: return "bad frame magic";
    case FrameFault::BadState: return "invalid frame state";
    case FrameFault::BadHeaderLen: return "unexpected header length";
    case FrameFault::LengthCheck: return "payload length xor mismatch";
    case FrameFault::TooLong: return "payload length exceeds max";
    case FrameFault::PastRing: return "frame exceeds ring";
    case FrameFault::NoCommitMarker: return "commit marker missing";
  }
  return "unknown frame fault";
}

Result<FrameHeader> FrameHeader::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return frame_fault_error(FrameFault::TooShort);
  const LoadedFrameHeader loaded = load_frame_header(bytes.data());
  if (loaded.fault != FrameFault::None) return frame_fault_error(loaded.fault);
  return loaded.header;
}

// Stops at the first fault, so a header with both a wrong header length and a wrong length check
// reports the header length.
Status FrameHeader::validate(const FrameHeader& h, uint64_t ring_size) {
  const FrameFault fault = h.field_fault(ring_size);
  if (fault != FrameFault::None) return frame_fault_error(fault);
  return ok_status();
}

FrameHeader FrameHeader::wrap_marker() {
  // The zero payload length still gets its matching check word, so a marker passes the same field
  // checks as a frame.
  return for_payload(0, 0, 0, FrameState::Wrap);
}

FrameHeader FrameHeader::for_payload(uint64_t seq, uint64_t timestamp_ns, uint32_t payload_len,
                                     FrameState state) {
  FrameHeader h;
  h.state = state;
  h.flags = 0;
  h.header_len = kFrameHeaderSize;
  h.seq = seq;
  h.timestamp_ns = timestamp_ns;
  h.payload_len = payload_len;
  // The second copy of the length has its bits inverted: 5 is stored with 0xFFFFFFFA.
  h.payload_len_xor = payload_len ^ kPayloadLenXorMask;
  return h;
}

void FrameHeader::store(uint8_t* at) const {
  using shared::store_release_u32;
  using shared::store_release_u64;
  // Whatever stood here before (a frame given up, a marker) stops reading as committed
  // before any field changes: a header torn by a crash never pairs an old Committed state
  // with new fields.
  if (state != FrameState::Committed) store_release_u32(at + frame_off::kState, static_cast<uint32_t>(state));
  store_release_u64(at + frame_off::kSeq, seq);
  store_release_u64(at + frame_off::kTimestamp, timestamp_ns);
  store_release_u32(at + frame_off::kPayloadLen, payload_len);
  store_release_u32(at + frame_off::kPayloadLenXor, payload_len_xor);
  // Clears the 24 reserved bytes, so that nothing of an earlier frame or payload stays in the
  // header.
  store_release_u64(at + frame_off::kReserved, 0);
  store_release_u64(at + frame_off::kReserved + 8, 0);
  store_release_u64(at + frame_off::kReserved + 16, 0);
  store_release_u32(at + frame_off::kFlags, flags);
  store_release_u32(at + frame_off::kHeaderLen, header_len);
  uint32_t magic;
  // The magic is a string of bytes, so it is copied into a word and passed through to_le, just as
  // load_frame_header does before comparing.
  std::memcpy(&magic, kFrameMagic, 4);
  store_release_u32(at + frame_off::kMagic, shared::to_le(magic));
  store_release_u32(at + frame_off::kState, static_cast<uint32_t>(state));
}

}  // namespace qrl
