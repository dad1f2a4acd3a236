// The shape of a JSON number's text, for the passes over text that check numbers without the
// reader: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrl {

struct JsonNumberText {
  const char* end = nullptr;     // past the number; nullptr when the text is none
  const char* digits = nullptr;  // the integer part's digits, past any '-'
  size_t int_len = 0;
  bool negative = false;
  bool integral = false;         // no fraction and no exponent
};

inline bool is_json_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline JsonNumberText scan_json_number(const char* p, const char* end) {
  JsonNumberText n;
  n.negative = p < end && *p == '-';
  if (n.negative) ++p;
  n.digits = p;
  while (p < end && is_json_digit(*p)) ++p;
  n.int_len = static_cast<size_t>(p - n.digits);
  if (n.int_len == 0 || (*n.digits == '0' && n.int_len > 1)) return n;
  n.integral = p == end || (*p != '.' && (*p | 0x20) != 'e');
  if (!n.integral) {
    if (*p == '.') {
      const char* const frac = ++p;
      while (p < end && is_json_digit(*p)) ++p;
      if (p == frac) return n;
    }
    if (p < end && (*p | 0x20) == 'e') {
      ++p;
      if (p < end && (*p == '-' || *p == '+')) ++p;
      const char* const exp = p;
      while (p < end && is_json_digit(*p)) ++p;
      if (p == exp) return n;
    }
  }
  n.end = p;
  return n;
}

// The decimal digits [p, end) as a u64; false when they do not fit.
inline bool json_digits_u64(const char* p, const char* end, uint64_t& value) {
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
      return false;
    }
  }
  value = v;
  return true;
}

}  // namespace qrl
