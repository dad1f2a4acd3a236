#include "core/frame_header.h"

#include <cstring>

#include "core/shared_bytes.h"

namespace qrl {

Result<FrameHeader> FrameHeader::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return make_error(ErrorKind::Corrupt, "frame header too small");
  const LoadedFrameHeader loaded = load_frame_header(bytes.data());
  switch (loaded.fault) {
    case Fault::None:
      return loaded.header;
    case Fault::BadMagic:
      return make_error(ErrorKind::Corrupt, "bad frame magic");
    case Fault::BadState:
      break;
  }
  return make_error(ErrorKind::Corrupt, "invalid frame state");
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

}  // namespace qrl
