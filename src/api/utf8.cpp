#include "api/utf8.h"

#include <cstring>

namespace quorlane {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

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
    const size_t n = utf8_sequence_len(data + i, len - i);
    if (n == 0) return i;
    i += n;
  }
  return len;
}

}  // namespace quorlane
