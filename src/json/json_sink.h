// The output end of the compact JSON writer, shared by every writer of message text so that
// strings and integers come out byte for byte the same whichever writer wrote them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/word_bits.h"

namespace qrl {

// Writes through a raw pointer into the caller's buffer and cuts the buffer back to the
// written length when the sink ends. Writers take a pointer from room(), write through it and
// hand the end back with commit(), so the hot loops keep it in a register. The buffer is sized
// up in steps of at most 512 bytes of spare capacity, so writing a short piece into a large
// buffer touches little memory; past its capacity the buffer's own geometric growth applies.
template <class Buffer>
class JsonSink {
 public:
  explicit JsonSink(Buffer& buf) : buf_(buf), cur_(data() + buf.size()), end_(cur_) {}
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;
  ~JsonSink() { buf_.resize(static_cast<size_t>(cur_ - data())); }

  // Room for n more bytes after the committed end; returns where they go.
  [[gnu::always_inline]] char* room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void commit(char* p) { cur_ = p; }
  [[gnu::always_inline]] void put(char c) {
    char* p = room(1);
    *p = c;
    cur_ = p + 1;
  }
  [[gnu::always_inline]] void put(const char* text, size_t n) {
    char* p = room(n);
    std::memcpy(p, text, n);
    cur_ = p + n;
  }

 private:
  char* data() { return reinterpret_cast<char*>(buf_.data()); }

  [[gnu::noinline]] void grow(size_t n) {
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

namespace json_sink_detail {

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
inline constexpr EscapeTable kEscapes;

// True when one of the 8 bytes is below 0x20, '"' or '\\'. May not say which; exact enough to
// skip clean words.
inline bool word_needs_escape(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  const uint64_t zq = (quote - kOnes) & ~quote;
  const uint64_t zs = (slash - kOnes) & ~slash;
  return ((below | zq | zs) & kHighs) != 0;
}

// Copies [s, s + n) for n below 8 when no byte needs an escape (and, with kAsciiOnly, none is
// 0x80 or above), with two overlapping loads and stores instead of a loop; returns false
// (copying nothing) otherwise.
template <bool kAsciiOnly = false>
inline bool copy_short_plain(const char* s, size_t n, char* p) {
  auto refused = [](uint64_t w) { return (kAsciiOnly && (w & kHighs) != 0) || word_needs_escape(w); };
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    if (refused(uint64_t{a} | uint64_t{b} << 32)) return false;
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return true;
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    // Repeat the bytes to fill the word: a repeated byte needs an escape only if it did.
    if (refused((uint64_t{a} | uint64_t{b} << 16) * 0x0000000100000001ull)) return false;
    std::memcpy(p, &a, 2);
    std::memcpy(p + n - 2, &b, 2);
    return true;
  }
  if (n == 1) {
    const auto c = static_cast<uint8_t>(*s);
    if ((kAsciiOnly && c >= 0x80) || kEscapes.code[c] != 0) return false;
    *p = *s;
  }
  return true;
}

// Writes the escape of byte c, whose escape code is `code` ('u' for \u00XX), into room the
// caller has asked for (6 bytes), and returns the end of what it wrote.
[[gnu::always_inline]] inline char* put_escape(char* p, uint8_t c, char code) {
  static constexpr char kHex[] = "0123456789abcdef";
  p[0] = '\\';
  p[1] = code;
  if (code != 'u') return p + 2;
  p[2] = '0';
  p[3] = '0';
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  return p + 6;
}

}  // namespace json_sink_detail

// Appends `text` quoted, with the minimal escapes: \" \\ \b \t \n \f \r and \u00XX for the
// other bytes below 0x20. Nothing else is escaped.
template <class Buffer>
void put_json_string(JsonSink<Buffer>& sink, std::string_view text) {
  const char* s = text.data();
  const char* const end = s + text.size();
  // Room for the text without escapes and both quotes; each escape asks for its extra bytes.
  char* p = sink.room(text.size() + 2);
  *p++ = '"';
  if (text.size() < 8 && json_sink_detail::copy_short_plain(s, text.size(), p)) {
    p[text.size()] = '"';
    sink.commit(p + text.size() + 1);
    return;
  }
  for (;;) {
    while (end - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (json_sink_detail::word_needs_escape(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      s += 8;
    }
    // A clean tail of a text of 8 bytes or more: check and copy the last 8 bytes, rewriting
    // the ones already written with the same values.
    if (const size_t rest = static_cast<size_t>(end - s); rest > 0 && rest < 8 && text.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, end - 8, 8);
      if (!json_sink_detail::word_needs_escape(w)) {
        std::memcpy(p + rest - 8, &w, 8);
        p += rest;
        s = end;
      }
    }
    while (s < end && json_sink_detail::kEscapes.code[static_cast<uint8_t>(*s)] == 0) *p++ = *s++;
    if (s == end) break;
    const uint8_t c = static_cast<uint8_t>(*s++);
    const char code = json_sink_detail::kEscapes.code[c];
    sink.commit(p);
    p = json_sink_detail::put_escape(sink.room(6 + static_cast<size_t>(end - s) + 1), c, code);
  }
  *p++ = '"';
  sink.commit(p);
}

// Appends an integer in decimal.
template <class Buffer, class Int>
void put_json_int(JsonSink<Buffer>& sink, Int n) {
  char* out = sink.room(20);
  sink.commit(std::to_chars(out, out + 20, n).ptr);
}

}  // namespace qrl
