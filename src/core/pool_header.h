// The pool header: the first 4096 bytes of a pool file, of which the first 104 carry fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/pool_format.h"
#include "core/result.h"
#include "core/shared_bytes.h"

namespace qrl {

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

  // What decode finds wrong, in the order it checks; None when the header decoded.
  enum class Fault : uint8_t { None, TooSmall, BadMagic, BadVersion, BadEndianness };
  // The error decode returns for a fault; `version` is the version word read.
  static Error fault_error(Fault fault, uint32_t version);

  // The header checks of opening, against the file's actual length; also run by the
  // appender against the mapping length before it writes anything.
  Status validate(uint64_t file_len) const;
  // The checks of validate that place the regions and offsets (all but the two on the
  // sequence bounds, which an interrupted rewrite by a build before commit 9d73fe9 can fail).
  Status validate_layout(uint64_t file_len) const;

  // The 4096 bytes written at creation.
  void encode_new(std::span<uint8_t, kHeaderSize> out) const;

  // For tests only, which build a state with no reader running: writes every field into the
  // mapping in order of offsets. That is not the store order an append keeps (see
  // pool_format.h), which readers rely on; the engine never calls this.
  void store(uint8_t* mapping) const;
};

// Live bytes of the ring described by a header.
uint64_t ring_bytes_used(const PoolHeader& h);

// decode without building a Result, for readers that decode on every step.
struct LoadedHeader {
  PoolHeader::Fault fault = PoolHeader::Fault::None;
  uint32_t version = 0;  // for BadVersion
  PoolHeader header;     // when fault is None
};

[[gnu::always_inline]] inline LoadedHeader load_pool_header(std::span<const uint8_t> bytes) {
  using shared::load_acquire_u32;
  using shared::load_acquire_u64;
  using Fault = PoolHeader::Fault;
  if (bytes.size() < kHeaderSize) return LoadedHeader{Fault::TooSmall, 0, {}};
  const uint8_t* p = bytes.data();
  if (std::memcmp(p + header_off::kMagic, kPoolMagic, 4) != 0) return LoadedHeader{Fault::BadMagic, 0, {}};
  const uint32_t version = load_acquire_u32(p + header_off::kVersion);
  if (version != kPoolVersion) return LoadedHeader{Fault::BadVersion, version, {}};
  if (p[header_off::kEndianness] != kLittleEndian) return LoadedHeader{Fault::BadEndianness, version, {}};
  // Each field into a local first: the header is built once, with no stores before the loads.
  const uint64_t file_size = load_acquire_u64(p + header_off::kFileSize);
  const uint64_t index_offset = load_acquire_u64(p + header_off::kIndexOffset);
  const uint32_t index_capacity = load_acquire_u32(p + header_off::kIndexCapacity);
  const uint64_t ring_offset = load_acquire_u64(p + header_off::kRingOffset);
  const uint64_t ring_size = load_acquire_u64(p + header_off::kRingSize);
  const uint64_t reserved = load_acquire_u64(p + header_off::kReserved);
  const uint64_t head_off = load_acquire_u64(p + header_off::kHeadOff);
  const uint64_t tail_off = load_acquire_u64(p + header_off::kTailOff);
  const uint64_t tail_next_off = load_acquire_u64(p + header_off::kTailNextOff);
  const uint64_t oldest_seq = load_acquire_u64(p + header_off::kOldestSeq);
  const uint64_t newest_seq = load_acquire_u64(p + header_off::kNewestSeq);
  return LoadedHeader{Fault::None, version,
                      PoolHeader{file_size, index_offset, index_capacity, ring_offset, ring_size,
                                 reserved, head_off, tail_off, tail_next_off, oldest_seq,
                                 newest_seq}};
}

}  // namespace qrl
