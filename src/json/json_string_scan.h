// The scan over a JSON string's bytes shared by the passes that check text in place: plain
// bytes 8 at a time, UTF-8 sequences checked, a byte below 0x20 refused, and each reverse
// solidus left to the caller.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/utf8.h"
#include "json/word_bits.h"

namespace qrl {

// Just past the closing quote of the string whose bytes start at `p` (past the opening one),
// or nullptr. `escape(p)`, p at a reverse solidus, returns the end of that escape or nullptr.
template <class Escape>
inline const char* scan_json_string(const char* p, const char* end, Escape&& escape) {
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t marks = special_bytes(w);
      if (marks == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(marks) >> 3;
      break;
    }
    if (p == end) return nullptr;
    const auto c = static_cast<uint8_t>(*p);
    if (c == '"') return p + 1;
    if (c >= 0x80) {
      const size_t n = utf8_sequence_len(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(end - p));
      if (n == 0) return nullptr;
      p += n;
    } else if (c == '\\') {
      p = escape(p);
      if (p == nullptr) return nullptr;
    } else if (c < 0x20) {
      return nullptr;
    } else {
      ++p;  // a plain byte among the last 7
    }
  }
}

}  // namespace qrl
