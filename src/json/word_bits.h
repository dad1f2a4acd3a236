// Constants for testing the 8 bytes of a 64-bit word at once (SWAR): a byte's value spread
// over every byte, and every byte's high bit.
#pragma once

#include <cstdint>

namespace qrl {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that is '"', '\\', below 0x20 or at least 0x80, the bytes
// a string scan must stop at. Borrows may mark bytes above a marked one, never below, so the
// lowest mark is exact.
inline uint64_t special_bytes(uint64_t w) {
  const uint64_t below = w - kOnes * 0x20;
  const uint64_t quote = (w ^ (kOnes * '"')) - kOnes;
  const uint64_t slash = (w ^ (kOnes * '\\')) - kOnes;
  return (below | quote | slash | w) & kHighs;
}

}  // namespace qrl
