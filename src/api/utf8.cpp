#include "api/utf8.h"

#include <cstring>

namespace quorlane {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at p (lead byte >= 0x80), or 0.
size_t sequence_len(const uint8_t* p, size_t avail) {
  const uint8_t b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (avail >= 2 && is_cont(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && is_cont(p[2])) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && is_cont(p[2]) && is_cont(p[3])) ? 4 : 0;
  }
  return 0;
}

}  // namespace

size_t utf8_valid_prefix(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    // Most texts are ASCII: skip 16 bytes at a time while no high bit is set.
    while (len - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + 8, 8);
      if (((a | b) & kHighBits) != 0) break;
      i += 16;
    }
    if (i == len) break;
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequence_len(data + i, len - i);
    if (n == 0) return i;
    i += n;
  }
  return len;
}

}  // namespace quorlane
