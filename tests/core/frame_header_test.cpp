/*
 * Pins down the 64-byte frame header: the bytes that store writes, what decode and validate
 * refuse, and the frame lengths that follow from it. Decode looks at size, magic and state, while
 * validate takes a decoded header and checks its lengths against a ring size. The failure table
 * therefore expects each message from one particular stage.
 */
#include "core/frame_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qrl {
namespace {

TEST(FrameHeaderTest, StoresTheDocumentedLayout) {
  alignas(8) std::array<uint8_t, kFrameHeaderSize> b;
  // The filler shows up in the comparison below if store leaves any byte unwritten, the reserved
  // ones included.
  b.fill(0xEE);
  FrameHeader::for_payload(0x0102030405060708u, 0x1112131415161718u, 10, FrameState::Committed)
      .store(b.data());
  // Integers are little-endian, and the length 10 is followed by its complement, 0xFFFFFFF5. The
  // elements not listed are zero.
  const uint8_t want[kFrameHeaderSize] = {
      'F', 'R', 'M', '1', 2, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0,
      8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
      10, 0, 0, 0, 0xF5, 0xFF, 0xFF, 0xFF,
      // 24 reserved bytes, zero
  };
  EXPECT_EQ(0, std::memcmp(b.data(), want, kFrameHeaderSize));

  auto h = FrameHeader::decode(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->state, FrameState::Committed);
  EXPECT_EQ(h->seq, 0x0102030405060708u);
  EXPECT_EQ(h->payload_len, 10u);
  EXPECT_TRUE(FrameHeader::validate(*h, 1000).ok());
}

TEST(FrameHeaderTest, WrapMarkerPassesValidation) {
  alignas(8) std::array<uint8_t, kFrameHeaderSize> b{};
  FrameHeader::wrap_marker().store(b.data());
  auto h = FrameHeader::decode(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->state, FrameState::Wrap);
  EXPECT_EQ(h->seq, 0u);
  EXPECT_EQ(h->payload_len_xor, 0xFFFFFFFFu);
  // A 64-byte ring cannot hold even an empty frame, which takes 72 bytes, yet the marker is valid
  // there because it is a bare header.
  EXPECT_TRUE(FrameHeader::validate(*h, 64).ok());
}

TEST(FrameHeaderTest, DecodeAndValidateFailures) {
  struct Case {
    size_t size;
    void (*edit)(std::array<uint8_t, kFrameHeaderSize>&);
    uint64_t ring_size;
    const char* decode_message;    // nullptr: decodes
    const char* validate_message;  // nullptr: valid
  };
  // A ring of 100 leaves 100 - 64 - 8 = 28 payload bytes; a ring of 70 is below that overhead, and
  // the limit stays at 0 instead of wrapping around. Length edits change the low byte and its
  // complement together, such as 28 with 0xE3, so that the xor check passes and the limit decides.
  // The case with both a bad magic and a bad state shows that the magic is checked first.
  const Case cases[] = {
      {63, [](std::array<uint8_t, kFrameHeaderSize>&) {}, 1000, "frame header too small", nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[0] = 'X'; b[4] = 7; }, 1000, "bad frame magic", nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[4] = 7; }, 1000, "invalid frame state", nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[4] = 4; }, 1000, "invalid frame state", nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[12] = 32; }, 1000, nullptr, "unexpected header length"},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[36] = 0; }, 1000, nullptr, "payload length xor mismatch"},
      // ring 100: at most 28 payload bytes; ring 70: only 0
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[32] = 28; b[36] = 0xE3; }, 100, nullptr, nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[32] = 29; b[36] = 0xE2; }, 100, nullptr, "payload length exceeds max"},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[32] = 0; b[36] = 0xFF; }, 70, nullptr, nullptr},
      {64, [](std::array<uint8_t, kFrameHeaderSize>& b) { b[32] = 1; b[36] = 0xFE; }, 70, nullptr, "payload length exceeds max"},
  };
  for (const Case& c : cases) {
    alignas(8) std::array<uint8_t, kFrameHeaderSize> b{};
    // Each case starts from a valid header, so its edit is the sole reason for a refusal.
    FrameHeader::for_payload(1, 2, 10, FrameState::Committed).store(b.data());
    c.edit(b);
    auto h = FrameHeader::decode(std::span<const uint8_t>(b.data(), c.size));
    if (c.decode_message) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(h.error().message(), c.decode_message);
      continue;
    }
    ASSERT_TRUE(h.ok());
    Status s = FrameHeader::validate(*h, c.ring_size);
    if (c.validate_message) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(s.error().message(), c.validate_message);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().message().value_or("");
    }
  }
}

TEST(FrameHeaderTest, FrameLengths) {
  // The length is 64 + n + 8 rounded up to a multiple of 8: 9 gives 81 and so 88, while 24 gives
  // exactly 96.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 72}, {1, 80}, {8, 80}, {9, 88}, {24, 96}, {28, 104}};
  for (auto [n, len] : cases) EXPECT_EQ(frame_length(n), len) << n;
  EXPECT_EQ(max_payload_for_ring(0), 0u);
  // For a ring this large the fixed payload maximum is the limit, not the ring size.
  EXPECT_EQ(max_payload_for_ring(1u << 30), kMaxPayload);
}

}  // namespace
}  // namespace qrl
