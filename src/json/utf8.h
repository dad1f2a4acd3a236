// UTF-8 validation of borrowed bytes: every argument text of the C interface passes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qrl {

// Length of the well-formed sequence of a non-ASCII character starting at p (lead byte at
// least 0x80) within `avail` bytes, or 0 when it is not well-formed.
inline size_t utf8_sequence_len(const uint8_t* p, size_t avail) {
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  const uint8_t b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// Length of the longest prefix of [data, data + len) that is well-formed UTF-8 and ends on a
// character boundary; equals `len` exactly when all of it is valid. Overlong forms, surrogates
// and code points above U+10FFFF are invalid; a sequence cut off by the end is not counted.
size_t utf8_valid_prefix(const uint8_t* data, size_t len);

inline size_t utf8_valid_prefix(std::string_view text) {
  return utf8_valid_prefix(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline bool is_valid_utf8(std::string_view text) {
  return utf8_valid_prefix(text) == text.size();
}

// The bytes as UTF-8 (for paths, which need not be), each maximal invalid prefix of a
// sequence replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace qrl
