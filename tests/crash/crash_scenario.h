// The appends that the crash tests stop at every store: into an 8 KiB pool they cover the
// first append, wrap markers, a gap at the ring's end, partial and emptying evictions.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qrl::crash_test {

inline constexpr uint64_t kPoolSize = 8192;

// Payload sizes, chosen with the ring of an 8 KiB pool (3,584 bytes) in mind; the test checks
// that the run meets every case named above.
inline constexpr uint32_t kSizes[] = {100, 200,  500, 3000, 150, 37,   900,  1200, 64,  700,
                                      400, 3400, 10,  20,   250, 1000, 1500, 333, 2048, 88,
                                      96,  640,  128, 3300, 5,   777,  1800, 1100};
inline constexpr size_t kAppends = sizeof kSizes / sizeof kSizes[0];

inline uint32_t fnv1a(std::span<const uint8_t> bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// [index u32][filler][checksum u32 of everything before it]
inline std::vector<uint8_t> payload(uint32_t index) {
  const uint32_t n = kSizes[index % kAppends];
  std::vector<uint8_t> out(n < 8 ? 8 : n);
  std::memcpy(out.data(), &index, 4);
  for (size_t i = 4; i + 4 < out.size(); ++i) out[i] = static_cast<uint8_t>(index * 31 + i);
  const uint32_t sum = fnv1a(std::span<const uint8_t>(out.data(), out.size() - 4));
  std::memcpy(out.data() + out.size() - 4, &sum, 4);
  return out;
}

// The index a payload carries, or -1 when its checksum fails.
inline int64_t payload_index(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return -1;
  uint32_t sum;
  std::memcpy(&sum, bytes.data() + bytes.size() - 4, 4);
  if (fnv1a(bytes.first(bytes.size() - 4)) != sum) return -1;
  uint32_t index;
  std::memcpy(&index, bytes.data(), 4);
  return index;
}

}  // namespace qrl::crash_test
