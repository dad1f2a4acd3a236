#include "json/json_writer.h"

#include "json/json_sink.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace qrl {

namespace {


template <class Buffer>
void put_value(JsonSink<Buffer>& sink, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      sink.put("null", 4);
      return;
    case JsonValue::Kind::Bool:
      if (v.as_bool()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      return;
    case JsonValue::Kind::U64:
      put_json_int(sink, v.as_u64());
      return;
    case JsonValue::Kind::I64:
      put_json_int(sink, v.as_i64());
      return;
    case JsonValue::Kind::F64:
      {
        char* out = sink.room(kJsonF64TextMax);
        sink.commit(out + format_json_f64(v.as_f64(), out));
      }
      return;
    case JsonValue::Kind::String:
      put_json_string(sink, v.as_string());
      return;
    case JsonValue::Kind::Array: {
      sink.put('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) sink.put(',');
        first = false;
        put_value(sink, e);
      }
      sink.put(']');
      return;
    }
    case JsonValue::Kind::Object: {
      // Members are already in name order (JsonObject keeps them so).
      sink.put('{');
      bool first = true;
      for (const JsonMember& m : v.as_object()) {
        if (!first) sink.put(',');
        first = false;
        put_json_string(sink, m.first);
        sink.put(':');
        put_value(sink, m.second);
      }
      sink.put('}');
      return;
    }
  }
}

// Most data doubles are short decimals (21.375, 0.25). For those, find the fewest fraction
// digits k for which the integer m = v * 10^k reads back exactly as v (m / 10^k is then the
// correctly rounded reading of the text). Keeping |m| below 2^50 makes the ulp of v less than a
// quarter of 10^-k, so m is the only candidate with k digits and no shorter one was missed: the
// result is the shortest round-trip text. Returns the length, or 0 to take the general path.
size_t format_short_decimal(double v, char* p) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const double x = v * kPow10[k];
    if (x >= kLimit) return 0;
    // x is in [0, 2^50): adding 2^52 leaves no fraction bits, so the sum is x rounded to an
    // integer as nearbyint rounds it (in every rounding mode, x being non-negative), without
    // the library call.
    const double m = (x + 0x1p52) - 0x1p52;
    // A k that works has x within about x * 2^-52 of m (rounding of the product plus half an
    // ulp of v); one clearly farther cannot work, and skipping it saves a division. The bound
    // is kept loose, since skipping a k that works would print a trailing zero.
    if (std::fabs(x - m) > x * 0x1p-49 || m / kPow10[k] != v) continue;
    char digits[20];
    const size_t len = static_cast<size_t>(
        std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(m)).ptr - digits);
    char* const start = p;
    if (len > k) {
      std::memcpy(p, digits, len - k);
      p += len - k;
      *p++ = '.';
      if (k == 0) {
        *p++ = '0';
      } else {
        std::memcpy(p, digits + len - k, k);
        p += k;
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      for (size_t i = len; i < k; ++i) *p++ = '0';
      std::memcpy(p, digits, len);
      p += len;
    }
    return static_cast<size_t>(p - start);
  }
  return 0;
}

}  // namespace

size_t format_json_f64(double value, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  char* p = out;
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<size_t>(p + 3 - out);
  }

  if (value >= 1e-5 && value < 1e16) {
    if (const size_t n = format_short_decimal(value, p)) return static_cast<size_t>(p - out) + n;
  }

  // Shortest round-trip digits from the scientific form "d[.ddd]e(+|-)xx".
  char sci[kJsonF64TextMax];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  char digits[20];
  size_t ndigits = 0;
  const char* s = sci;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[ndigits++] = *s;
  }
  ++s;  // past 'e'
  const bool exp_negative = *s == '-';
  int exp = 0;
  std::from_chars(s + 1, sci_end, exp);
  if (exp_negative) exp = -exp;

  if (value >= 1e-5 && value < 1e16) {
    if (exp >= 0) {
      // Integer part: the first exp + 1 digits, zero-padded when the digits run out.
      const size_t int_len = static_cast<size_t>(exp) + 1;
      for (size_t i = 0; i < int_len; ++i) *p++ = i < ndigits ? digits[i] : '0';
      *p++ = '.';
      if (ndigits > int_len) {
        std::memcpy(p, digits + int_len, ndigits - int_len);
        p += ndigits - int_len;
      } else {
        *p++ = '0';
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = -1; i > exp; --i) *p++ = '0';
      std::memcpy(p, digits, ndigits);
      p += ndigits;
    }
    return static_cast<size_t>(p - out);
  }

  *p++ = digits[0];
  if (ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, ndigits - 1);
    p += ndigits - 1;
  }
  *p++ = 'e';
  *p++ = exp_negative ? '-' : '+';
  p = std::to_chars(p, p + 4, exp_negative ? -exp : exp).ptr;
  return static_cast<size_t>(p - out);
}

void write_json(const JsonValue& value, std::string& out) {
  JsonSink<std::string> sink(out);
  put_value(sink, value);
}

void write_json(const JsonValue& value, std::vector<uint8_t>& out) {
  JsonSink<std::vector<uint8_t>> sink(out);
  put_value(sink, value);
}

void write_json_string(std::string_view text, std::string& out) {
  JsonSink<std::string> sink(out);
  put_json_string(sink, text);
}

void write_json_string(std::string_view text, std::vector<uint8_t>& out) {
  JsonSink<std::vector<uint8_t>> sink(out);
  put_json_string(sink, text);
}

void write_json_u64(uint64_t n, std::string& out) {
  JsonSink<std::string> sink(out);
  put_json_int(sink, n);
}

void write_json_u64(uint64_t n, std::vector<uint8_t>& out) {
  JsonSink<std::vector<uint8_t>> sink(out);
  put_json_int(sink, n);
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write_json(value, out);
  return out;
}

}  // namespace qrl
