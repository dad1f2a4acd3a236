#include "json/utf8.h"

#include <cstring>

#include "json/word_bits.h"

namespace qrl {

size_t utf8_valid_prefix(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    // Most texts are ASCII: skip 16 bytes at a time while no high bit is set.
    while (len - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + 8, 8);
      if (((a | b) & kHighs) != 0) break;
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

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `skip` set to the length of
// the maximal invalid prefix that one replacement character stands for.
size_t utf8_sequence(std::string_view s, size_t i, size_t* skip) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *skip = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  if (k == need) return need;
  *skip = k;
  return 0;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip = 0;
    size_t n = utf8_sequence(bytes, i, &skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += skip;
    }
  }
  return out;
}

}  // namespace qrl
