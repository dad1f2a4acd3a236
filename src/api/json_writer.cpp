#include "api/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorlane {

namespace {

// Writes through a raw pointer into the caller's buffer, growing it by doubling; the buffer
// is cut back to the written length when the sink ends.
template <class Buffer>
class Sink {
 public:
  explicit Sink(Buffer& buf) : buf_(buf), pos_(buf.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { buf_.resize(pos_); }

  // Room for n more bytes; returns where they go.
  char* room(size_t n) {
    if (buf_.size() - pos_ < n) grow(n);
    return reinterpret_cast<char*>(buf_.data()) + pos_;
  }
  void advance(size_t n) { pos_ += n; }
  void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    pos_ += n;
  }

 private:
  void grow(size_t n) {
    const size_t need = pos_ + n;
    buf_.resize(std::max({need, buf_.capacity(), buf_.size() * 2, size_t{128}}));
  }

  Buffer& buf_;
  size_t pos_;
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
    code['"'] = '"';
    code['\\'] = '\\';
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

template <class Buffer>
void put_string(Sink<Buffer>& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  sink.put('"');
  while (p < end) {
    const char* run = p;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && kEscapes.code[static_cast<uint8_t>(*p)] == 0) ++p;
    if (p != run) sink.put(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const uint8_t c = static_cast<uint8_t>(*p++);
    const char code = kEscapes.code[c];
    char* out = sink.room(6);
    out[0] = '\\';
    out[1] = code;
    if (code == 'u') {
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      sink.advance(6);
    } else {
      sink.advance(2);
    }
  }
  sink.put('"');
}

template <class Buffer, class Int>
void put_int(Sink<Buffer>& sink, Int n) {
  char* out = sink.room(20);
  sink.advance(static_cast<size_t>(std::to_chars(out, out + 20, n).ptr - out));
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
      sink.advance(format_json_f64(v.as_f64(), sink.room(kJsonF64TextMax)));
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

}  // namespace quorlane
