#include "api/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace qrl {

namespace {

// Writes through a raw pointer into the caller's buffer and cuts the buffer back to the
// written length when the sink ends. Writers take a pointer from room(), write through it and
// hand the end back with commit(), so the hot loops keep it in a register. The buffer is sized
// up in steps of at most 512 bytes of spare capacity, so writing a short piece into a large
// buffer touches little memory; past its capacity the buffer's own geometric growth applies.
template <class Buffer>
class Sink {
 public:
  explicit Sink(Buffer& buf) : buf_(buf), cur_(data() + buf.size()), end_(cur_) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { buf_.resize(static_cast<size_t>(cur_ - data())); }

  // Room for n more bytes after the committed end; returns where they go.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void commit(char* p) { cur_ = p; }
  void put(char c) {
    char* p = room(1);
    *p = c;
    cur_ = p + 1;
  }
  void put(const char* text, size_t n) {
    char* p = room(n);
    std::memcpy(p, text, n);
    cur_ = p + n;
  }

 private:
  char* data() { return reinterpret_cast<char*>(buf_.data()); }

  void grow(size_t n) {
    const size_t used = static_cast<size_t>(cur_ - data());
    const size_t spare = buf_.capacity() - used;
    buf_.resize(used + std::max(n, std::min(spare, size_t{512})));
    cur_ = data() + used;
    end_ = data() + buf_.size();
  }

  Buffer& buf_;
  char* cur_;
  char* end_;
};

// What follows a reverse solidus for each byte that needs an escape; 'u' for \u00XX, 0 for none.
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[0x08] = 'b';
    code[0x09] = 't';
    code[0x0A] = 'n';
    code[0x0C] = 'f';
    code[0x0D] = 'r';
    code[static_cast<int>('"')] = '"';
    code[static_cast<int>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscapes;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when one of the 8 bytes is below 0x20, '"' or '\\'. May not say which; exact enough to
// skip clean words.
bool word_needs_escape(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  const uint64_t zq = (quote - kOnes) & ~quote;
  const uint64_t zs = (slash - kOnes) & ~slash;
  return ((below | zq | zs) & kHighs) != 0;
}

// Copies [s, s + n) for n below 8 when no byte needs an escape, with two overlapping loads and
// stores instead of a loop; returns false (copying nothing) otherwise.
inline bool copy_short_plain(const char* s, size_t n, char* p) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    if (word_needs_escape(uint64_t{a} | uint64_t{b} << 32)) return false;
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return true;
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    // Repeat the bytes to fill the word: a repeated byte needs an escape only if it did.
    const uint64_t w = (uint64_t{a} | uint64_t{b} << 16) * 0x0000000100000001ull;
    if (word_needs_escape(w)) return false;
    std::memcpy(p, &a, 2);
    std::memcpy(p + n - 2, &b, 2);
    return true;
  }
  if (n == 1) {
    if (kEscapes.code[static_cast<uint8_t>(*s)] != 0) return false;
    *p = *s;
  }
  return true;
}

template <class Buffer>
void put_string(Sink<Buffer>& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* s = text.data();
  const char* const end = s + text.size();
  // Room for the text without escapes and both quotes; each escape asks for its extra bytes.
  char* p = sink.room(text.size() + 2);
  *p++ = '"';
  if (text.size() < 8 && copy_short_plain(s, text.size(), p)) {
    p[text.size()] = '"';
    sink.commit(p + text.size() + 1);
    return;
  }
  for (;;) {
    while (end - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (word_needs_escape(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      s += 8;
    }
    // A clean tail of a text of 8 bytes or more: check and copy the last 8 bytes, rewriting
    // the ones already written with the same values.
    if (const size_t rest = static_cast<size_t>(end - s); rest > 0 && rest < 8 && text.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, end - 8, 8);
      if (!word_needs_escape(w)) {
        std::memcpy(p + rest - 8, &w, 8);
        p += rest;
        s = end;
      }
    }
    while (s < end && kEscapes.code[static_cast<uint8_t>(*s)] == 0) *p++ = *s++;
    if (s == end) break;
    const uint8_t c = static_cast<uint8_t>(*s++);
    const char code = kEscapes.code[c];
    sink.commit(p);
    p = sink.room(6 + static_cast<size_t>(end - s) + 1);
    p[0] = '\\';
    p[1] = code;
    if (code == 'u') {
      p[2] = '0';
      p[3] = '0';
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 0xF];
      p += 6;
    } else {
      p += 2;
    }
  }
  *p++ = '"';
  sink.commit(p);
}

template <class Buffer, class Int>
void put_int(Sink<Buffer>& sink, Int n) {
  char* out = sink.room(20);
  sink.commit(std::to_chars(out, out + 20, n).ptr);
}

template <class Buffer>
void put_value(Sink<Buffer>& sink, const JsonValue& v) {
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
      put_int(sink, v.as_u64());
      return;
    case JsonValue::Kind::I64:
      put_int(sink, v.as_i64());
      return;
    case JsonValue::Kind::F64:
      {
        char* out = sink.room(kJsonF64TextMax);
        sink.commit(out + format_json_f64(v.as_f64(), out));
      }
      return;
    case JsonValue::Kind::String:
      put_string(sink, v.as_string());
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
        put_string(sink, m.first);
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
    const double m = std::nearbyint(x);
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
  Sink<std::string> sink(out);
  put_value(sink, value);
}

void write_json(const JsonValue& value, std::vector<uint8_t>& out) {
  Sink<std::vector<uint8_t>> sink(out);
  put_value(sink, value);
}

void write_json_string(std::string_view text, std::string& out) {
  Sink<std::string> sink(out);
  put_string(sink, text);
}

void write_json_string(std::string_view text, std::vector<uint8_t>& out) {
  Sink<std::vector<uint8_t>> sink(out);
  put_string(sink, text);
}

void write_json_u64(uint64_t n, std::string& out) {
  Sink<std::string> sink(out);
  put_int(sink, n);
}

void write_json_u64(uint64_t n, std::vector<uint8_t>& out) {
  Sink<std::vector<uint8_t>> sink(out);
  put_int(sink, n);
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write_json(value, out);
  return out;
}

}  // namespace qrl
