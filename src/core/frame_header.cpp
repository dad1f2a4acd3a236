#include "core/frame_header.h"

#include <cstring>

#include "core/shared_bytes.h"

namespace quorlane {

using shared::load_acquire_u32;
using shared::load_acquire_u64;

Result<FrameHeader> FrameHeader::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return make_error(ErrorKind::Corrupt, "frame header too small");
  const uint8_t* p = bytes.data();
  // The word holding magic and state is loaded first and with acquire ordering.
  uint32_t state = load_acquire_u32(p + frame_off::kState);
  uint32_t magic = load_acquire_u32(p + frame_off::kMagic);
  uint32_t want_magic;
  std::memcpy(&want_magic, kFrameMagic, 4);
  if (shared::to_le(magic) != want_magic) return make_error(ErrorKind::Corrupt, "bad frame magic");
  if (state >= 4) return make_error(ErrorKind::Corrupt, "invalid frame state");
  FrameHeader h;
  h.state = static_cast<FrameState>(state);
  h.flags = load_acquire_u32(p + frame_off::kFlags);
  h.header_len = load_acquire_u32(p + frame_off::kHeaderLen);
  h.seq = load_acquire_u64(p + frame_off::kSeq);
  h.timestamp_ns = load_acquire_u64(p + frame_off::kTimestamp);
  h.payload_len = load_acquire_u32(p + frame_off::kPayloadLen);
  h.payload_len_xor = load_acquire_u32(p + frame_off::kPayloadLenXor);
  return h;
}

Status FrameHeader::validate(const FrameHeader& h, uint64_t ring_size) {
  if (h.header_len != kFrameHeaderSize) return make_error(ErrorKind::Corrupt, "unexpected header length");
  if ((h.payload_len ^ h.payload_len_xor) != 0xFFFFFFFFu) {
    return make_error(ErrorKind::Corrupt, "payload length xor mismatch");
  }
  if (h.payload_len > max_payload_for_ring(ring_size)) {
    return make_error(ErrorKind::Corrupt, "payload length exceeds max");
  }
  return ok_status();
}

FrameHeader FrameHeader::wrap_marker() {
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
  h.payload_len_xor = payload_len ^ 0xFFFFFFFFu;
  return h;
}

void FrameHeader::store(uint8_t* at) const {
  using shared::store_release_u32;
  using shared::store_release_u64;
  store_release_u64(at + frame_off::kSeq, seq);
  store_release_u64(at + frame_off::kTimestamp, timestamp_ns);
  store_release_u32(at + frame_off::kPayloadLen, payload_len);
  store_release_u32(at + frame_off::kPayloadLenXor, payload_len_xor);
  store_release_u64(at + 40, 0);
  store_release_u64(at + 48, 0);
  store_release_u64(at + 56, 0);
  store_release_u32(at + frame_off::kFlags, flags);
  store_release_u32(at + frame_off::kHeaderLen, header_len);
  uint32_t magic;
  std::memcpy(&magic, kFrameMagic, 4);
  store_release_u32(at + frame_off::kMagic, shared::to_le(magic));
  store_release_u32(at + frame_off::kState, static_cast<uint32_t>(state));
}

}  // namespace quorlane
