/*
 * Checks the pool header as bytes and as values. Encoding a new header must give a fixed
 * little-endian layout, and decode must refuse foreign or damaged bytes in a set order of checks.
 * A decoded header is then judged by validate, which compares the fields with each other and with
 * the real file length. The last test covers store, which updates a header in place and must leave
 * the bytes between and after its fields alone.
 */
#include "core/pool_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::put_u32;
using testing::put_u64;

// The header of a new 1 MiB pool, field by field as it lies in the file.
std::vector<uint8_t> new_header_bytes() {
  // The numbers depend on each other: 4096 index entries of 16 bytes after the 4096-byte header
  // put the ring at 4096 + 65536 = 69632, and the ring takes the rest, 1048576 - 69632 = 978944.
  PoolHeader h;
  h.file_size = 1048576;
  h.index_offset = 4096;
  h.index_capacity = 4096;
  h.ring_offset = 69632;
  h.ring_size = 978944;
  // The array starts uninitialised, so encode_new has to write the zeros as well as the fields.
  std::array<uint8_t, kHeaderSize> bytes;
  h.encode_new(bytes);
  return {bytes.begin(), bytes.end()};
}

TEST(PoolHeaderTest, EncodesTheCreationLayoutByteForByte) {
  std::vector<uint8_t> b = new_header_bytes();
  const uint8_t want[56] = {
      'Q', 'R', 'L', 'N', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,          // magic, version, endianness
      0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0,                              // file_size 1048576
      0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0,                              // index_offset 4096
      0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0,                              // index_capacity 4096, pad
      0x00, 0x10, 0x01, 0x00, 0, 0, 0, 0,                              // ring_offset 69632
      0x00, 0xf0, 0x0e, 0x00, 0, 0, 0, 0,                              // ring_size 978944
  };
  EXPECT_EQ(0, std::memcmp(b.data(), want, sizeof want));
  // Offsets and sequence numbers are zero in a new pool, so nothing after the ring size may be
  // set.
  for (size_t i = sizeof want; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;

  auto h = PoolHeader::decode(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ring_size, 978944u);
  EXPECT_EQ(h->index_capacity, 4096u);
  EXPECT_TRUE(h->validate(1048576).ok());
}

TEST(PoolHeaderTest, DecodeFailuresInOrder) {
  struct Case {
    const char* name;
    size_t size;
    void (*damage)(std::vector<uint8_t>&);
    ErrorKind kind;
    const char* message;
  };
  // Size is checked first, then magic, version and endianness. Only the version gives a Usage
  // error, since such a pool may be intact but written in another format.
  const Case cases[] = {
      {"short, even with a bad magic", 4095, [](std::vector<uint8_t>& b) { b[0] = 'X'; },
       ErrorKind::Corrupt, "header too small"},
      {"all zeros", 4096, [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0); },
       ErrorKind::Corrupt, "bad magic"},
      {"bad magic whatever the version",
       4096, [](std::vector<uint8_t>& b) { b[3] = 'X'; put_u32(b, 4, 2); }, ErrorKind::Corrupt,
       "bad magic"},
      {"version 2", 4096, [](std::vector<uint8_t>& b) { put_u32(b, 4, 2); }, ErrorKind::Usage,
       "unsupported pool format version 2 (supported: 3)"},
      {"big endian", 4096, [](std::vector<uint8_t>& b) { b[8] = 2; }, ErrorKind::Corrupt,
       "unsupported endianness"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = new_header_bytes();
    c.damage(b);
    // The cut comes after the damage, so the edits work on a full-size buffer.
    b.resize(c.size);
    auto h = PoolHeader::decode(b);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().kind(), c.kind) << c.name;
    EXPECT_EQ(h.error().message(), c.message) << c.name;
    EXPECT_FALSE(h.error().path().has_value()) << c.name;
  }
}

TEST(PoolHeaderTest, VersionErrorCarriesTheHintAndNothingElse) {
  std::vector<uint8_t> b = new_header_bytes();
  // The magic stays valid, so decode gets as far as the version.
  put_u32(b, 4, 2);
  auto h = PoolHeader::decode(b);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().hint(),
            "Upgrade quorlane or migrate the pool (export/import). Run `quorlane doctor <pool>` "
            "for guidance.");
  EXPECT_FALSE(h.error().seq().has_value());
  EXPECT_EQ(h.error().source(), nullptr);
}

TEST(PoolHeaderTest, ValidationChecksInOrder) {
  // A sound non-empty header of a 1 MiB pool; each case breaks one thing (or two, to show
  // which check runs first).
  PoolHeader base;
  base.file_size = 1048576;
  base.index_offset = 4096;
  base.index_capacity = 4096;
  base.ring_offset = 69632;
  base.ring_size = 978944;
  base.head_off = 800;
  base.tail_off = 88;
  base.tail_next_off = 176;
  base.oldest_seq = 2;
  base.newest_seq = 9;
  ASSERT_TRUE(base.validate(1048576).ok());

  struct Case {
    void (*edit)(PoolHeader&);
    uint64_t file_len;
    const char* message;  // nullptr: accepted
  };
  // Several edits sit on a boundary. An index of 4095 entries would end at 69616, not 69632. A
  // ring one byte short fails because it must end exactly at the file's end, and UINT64_MAX must
  // not slip through by overflow. The zero-size ring also shrinks the file to 69632, so the bounds
  // agree and the zero itself is reported. With oldest_seq 0 the pool is empty: its offsets must
  // be equal but need not be 0, and newest_seq may keep an old number such as 77.
  const Case cases[] = {
      {[](PoolHeader& h) { h.file_size = 0; }, 0, "invalid file size"},
      {[](PoolHeader&) {}, 1048577, "invalid file size"},
      {[](PoolHeader& h) { h.index_offset = 4095; h.ring_offset = 0; }, 1048576, "invalid index offset"},
      {[](PoolHeader& h) { h.ring_offset = 4095; }, 1048576, "invalid ring offset"},
      {[](PoolHeader& h) { h.index_capacity = 4095; }, 1048576, "ring offset mismatch"},
      {[](PoolHeader& h) { h.ring_size = 978943; }, 1048576, "ring bounds mismatch"},
      {[](PoolHeader& h) { h.ring_size = UINT64_MAX; }, 1048576, "ring bounds mismatch"},
      {[](PoolHeader& h) { h.file_size = h.ring_offset = 69632; h.ring_size = 0; }, 69632,
       "ring size is zero"},
      {[](PoolHeader& h) { h.tail_next_off = 978944; }, 1048576, "header offset out of range"},
      {[](PoolHeader& h) { h.head_off = 801; }, 1048576, "header offset not aligned"},
      {[](PoolHeader& h) { h.oldest_seq = 5; h.newest_seq = 4; }, 1048576, "seq bounds inverted"},
      {[](PoolHeader& h) { h.oldest_seq = 5; h.newest_seq = 5; }, 1048576, nullptr},
      {[](PoolHeader& h) { h.oldest_seq = 0; h.head_off = 8; h.tail_off = 0; h.tail_next_off = 0; },
       1048576, "empty header offsets mismatch"},
      {[](PoolHeader& h) { h.oldest_seq = 0; h.newest_seq = 77; h.head_off = h.tail_off = h.tail_next_off = 8; },
       1048576, nullptr},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so breakage does not carry over to the next one.
    PoolHeader h = base;
    c.edit(h);
    Status s = h.validate(c.file_len);
    if (c.message == nullptr) {
      // The streamed text is evaluated only on failure, so error() is not called on an accepted
      // header.
      EXPECT_TRUE(s.ok()) << s.error().message().value_or("");
    } else {
      ASSERT_FALSE(s.ok()) << c.message;
      EXPECT_EQ(s.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(PoolHeaderTest, StoreWritesOnlyTheFieldsAndRoundTrips) {
  std::vector<uint8_t> b = new_header_bytes();
  b[12] = 0xAA;   // reserved bytes 9..15, 36..39 and from 104 on are never rewritten
  b[37] = 0xBB;
  b[200] = 0xCC;
  // Decoding succeeds with these bytes nonzero, so reserved space is not checked for zeros.
  PoolHeader h = *PoolHeader::decode(b);
  h.reserved = 0x1122334455667788u;
  h.head_off = 160;
  h.tail_next_off = 80;
  h.oldest_seq = 1;
  h.newest_seq = 2;
  // Unlike encode_new, store runs over a live header, so clearing the whole block first would wipe
  // the three marked bytes.
  h.store(b.data());
  EXPECT_EQ(b[12], 0xAA);
  EXPECT_EQ(b[37], 0xBB);
  EXPECT_EQ(b[200], 0xCC);
  // The comparison includes h.reserved, so that field must be written and read back too, unlike
  // the reserved bytes marked above.
  EXPECT_EQ(*PoolHeader::decode(b), h);
}

}  // namespace
}  // namespace qrl
