/*
 * Turns header bytes into a PoolHeader and back, and judges whether its numbers describe a usable
 * pool. Decoding checks only length, magic, version and endianness, so a decoded header may still
 * carry offsets outside the ring until validate has compared it with the file's length. Both
 * writers put the fields at the offsets the loader reads, so a field added to one place must be
 * added to all three.
 */
#include "core/pool_header.h"

#include <cstring>

#include "core/shared_bytes.h"
#include "core/version_error.h"

namespace qrl {

namespace {

Error corrupt(const char* message) { return make_error(ErrorKind::Corrupt, message); }

}  // namespace

// Goes through the same loader as the lock-free readers, so both accept exactly the same headers.
// The fields are loaded one by one, so under a running appender the result can mix old and new
// values.
Result<PoolHeader> PoolHeader::decode(std::span<const uint8_t> bytes) {
  const LoadedHeader loaded = load_pool_header(bytes);
  if (loaded.fault != Fault::None) return fault_error(loaded.fault, loaded.version);
  return loaded.header;
}

Error PoolHeader::fault_error(Fault fault, uint32_t version) {
  switch (fault) {
    case Fault::TooSmall:
      return corrupt("header too small");
    case Fault::BadMagic:
      return corrupt("bad magic");
    case Fault::BadVersion:
      return pool_version_error(version);
    case Fault::BadEndianness:
      return corrupt("unsupported endianness");
    case Fault::None:
      break;
  }
  // Reached when the caller passes None, which is a mistake in the program and not damage in the
  // file, hence Internal instead of Corrupt.
  return make_error(ErrorKind::Internal, "no header fault");
}

Status PoolHeader::validate(uint64_t file_len) const {
  // Layout goes first, so the sequence and offset comparisons below run on offsets already known
  // to lie inside the ring.
  QRLN_TRY(validate_layout(file_len));
  if (oldest_seq != 0 && oldest_seq > newest_seq) return corrupt("seq bounds inverted");
  if (oldest_seq == 0 && !(head_off == tail_off && tail_off == tail_next_off)) {
    return corrupt("empty header offsets mismatch");
  }
  return ok_status();
}

Status PoolHeader::validate_layout(uint64_t file_len) const {
  if (file_size == 0 || file_size != file_len) return corrupt("invalid file size");
  if (index_offset != kIndexOffset) return corrupt("invalid index offset");
  if (ring_offset < kHeaderSize) return corrupt("invalid ring offset");
  // 4096 + capacity * 16 cannot overflow: the capacity is 32 bits wide.
  if (ring_offset != kIndexOffset + uint64_t{index_capacity} * kIndexEntrySize) {
    return corrupt("ring offset mismatch");
  }
  // The subtraction comes first because a huge ring_size could otherwise wrap the sum round to
  // file_len and pass.
  if (ring_size > UINT64_MAX - ring_offset || ring_offset + ring_size != file_len) {
    return corrupt("ring bounds mismatch");
  }
  if (ring_size == 0) return corrupt("ring size is zero");
  // An offset equal to ring_size is refused too: the position after a frame that ends exactly at
  // the end is 0.
  if (head_off >= ring_size || tail_off >= ring_size || tail_next_off >= ring_size) {
    return corrupt("header offset out of range");
  }
  if (head_off % 8 != 0 || tail_off % 8 != 0 || tail_next_off % 8 != 0) {
    return corrupt("header offset not aligned");
  }
  return ok_status();
}

void PoolHeader::encode_new(std::span<uint8_t, kHeaderSize> out) const {
  // Clearing everything first also leaves the wake-up words and the appenders' lock at zero, so a
  // new pool starts with the lock free.
  std::memset(out.data(), 0, out.size());
  uint8_t* p = out.data();
  auto put64 = [p](size_t off, uint64_t v) {
    v = shared::to_le(v);
    std::memcpy(p + off, &v, 8);
  };
  std::memcpy(p + header_off::kMagic, kPoolMagic, 4);
  uint32_t version = shared::to_le(kPoolVersion);
  std::memcpy(p + header_off::kVersion, &version, 4);
  p[header_off::kEndianness] = kLittleEndian;
  put64(header_off::kFileSize, file_size);
  put64(header_off::kIndexOffset, index_offset);
  uint32_t cap = shared::to_le(index_capacity);
  std::memcpy(p + header_off::kIndexCapacity, &cap, 4);
  put64(header_off::kRingOffset, ring_offset);
  put64(header_off::kRingSize, ring_size);
  put64(header_off::kReserved, reserved);
  put64(header_off::kHeadOff, head_off);
  put64(header_off::kTailOff, tail_off);
  put64(header_off::kTailNextOff, tail_next_off);
  put64(header_off::kOldestSeq, oldest_seq);
  put64(header_off::kNewestSeq, newest_seq);
}

void PoolHeader::store(uint8_t* p) const {
  using shared::store_release_u32;
  using shared::store_release_u64;
  uint32_t magic;
  std::memcpy(&magic, kPoolMagic, 4);
  store_release_u32(p + header_off::kMagic, shared::to_le(magic));
  store_release_u32(p + header_off::kVersion, kPoolVersion);
  __atomic_store_n(p + header_off::kEndianness, kLittleEndian, __ATOMIC_RELEASE);
  store_release_u64(p + header_off::kFileSize, file_size);
  store_release_u64(p + header_off::kIndexOffset, index_offset);
  store_release_u32(p + header_off::kIndexCapacity, index_capacity);
  store_release_u64(p + header_off::kRingOffset, ring_offset);
  store_release_u64(p + header_off::kRingSize, ring_size);
  store_release_u64(p + header_off::kReserved, reserved);
  store_release_u64(p + header_off::kHeadOff, head_off);
  store_release_u64(p + header_off::kTailOff, tail_off);
  store_release_u64(p + header_off::kTailNextOff, tail_next_off);
  store_release_u64(p + header_off::kOldestSeq, oldest_seq);
  store_release_u64(p + header_off::kNewestSeq, newest_seq);
}

uint64_t ring_bytes_used(const PoolHeader& h) {
  // Equal offsets fit both an empty and a full ring; only oldest_seq tells them apart.
  if (h.head_off == h.tail_off) return h.empty() ? 0 : h.ring_size;
  if (h.head_off > h.tail_off) return h.head_off - h.tail_off;
  // The live region passes the end of the ring: with size 1024, tail 768 and head 256, back is 512
  // and 512 bytes are used, including any wrap marker or gap. The check below keeps an unvalidated
  // header from underflowing the subtraction.
  uint64_t back = h.tail_off - h.head_off;
  return back > h.ring_size ? 0 : h.ring_size - back;
}

}  // namespace qrl
