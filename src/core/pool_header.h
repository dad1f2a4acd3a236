// The pool header: the first 4096 bytes of a pool file, of which the first 104 carry fields.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"

namespace quorlane {

inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kHeaderFieldsSize = 104;
inline constexpr uint32_t kPoolVersion = 3;
inline constexpr uint8_t kLittleEndian = 1;
inline constexpr uint64_t kIndexOffset = 4096;
inline constexpr uint64_t kIndexEntrySize = 16;

// Byte offsets of the header fields.
namespace header_off {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kEndianness = 8;
inline constexpr size_t kFileSize = 16;
inline constexpr size_t kIndexOffset = 24;
inline constexpr size_t kIndexCapacity = 32;
inline constexpr size_t kRingOffset = 40;
inline constexpr size_t kRingSize = 48;
inline constexpr size_t kReserved = 56;
inline constexpr size_t kHeadOff = 64;
inline constexpr size_t kTailOff = 72;
inline constexpr size_t kTailNextOff = 80;
inline constexpr size_t kOldestSeq = 88;
inline constexpr size_t kNewestSeq = 96;
}  // namespace header_off

struct PoolHeader {
  uint64_t file_size = 0;
  uint64_t index_offset = 0;
  uint32_t index_capacity = 0;
  uint64_t ring_offset = 0;
  uint64_t ring_size = 0;
  uint64_t reserved = 0;
  uint64_t head_off = 0;
  uint64_t tail_off = 0;
  uint64_t tail_next_off = 0;
  uint64_t oldest_seq = 0;
  uint64_t newest_seq = 0;

  bool operator==(const PoolHeader&) const = default;
  bool empty() const { return oldest_seq == 0; }

  // Decodes the start of a pool file (normally the whole 4096-byte header). Works on a
  // private buffer and on the live mapping alike: each field is loaded with acquire ordering.
  static Result<PoolHeader> decode(std::span<const uint8_t> bytes);

  // The header checks of opening, against the file's actual length; also run by the
  // appender against the mapping length before it writes anything.
  Status validate(uint64_t file_len) const;

  // The 4096 bytes written at creation.
  void encode_new(std::span<uint8_t, kHeaderSize> out) const;

  // Rewrites every field in the mapping, in order of offsets, each with a release store.
  void store(uint8_t* mapping) const;
};

// Live bytes of the ring described by a header.
uint64_t ring_bytes_used(const PoolHeader& h);

}  // namespace quorlane
