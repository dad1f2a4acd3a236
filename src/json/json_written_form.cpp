#include "json/json_written_form.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/json_number_text.h"
#include "json/json_reader.h"
#include "json/json_sink.h"
#include "json/json_string_scan.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace qrl {

namespace {

using json_sink_detail::kEscapes;

// The writer's escapes read backwards: for each letter after a reverse solidus the byte it
// stands for, where the writer uses that letter for it ('u' is checked apart); and the lowercase
// hexadecimal digits it writes in \u00XX.
struct EscapeLetters {
  bool used[256] = {};
  uint8_t byte[256] = {};
  int8_t hex[256] = {};
  constexpr EscapeLetters() {
    for (int c = 0; c < 256; ++c) {
      const char code = kEscapes.code[c];
      if (code != 0 && code != 'u') {
        used[static_cast<uint8_t>(code)] = true;
        byte[static_cast<uint8_t>(code)] = static_cast<uint8_t>(c);
      }
      hex[c] = -1;
    }
    for (int c = '0'; c <= '9'; ++c) hex[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = static_cast<int8_t>(c - 'a' + 10);
  }
};
constexpr EscapeLetters kLetters;

// The byte a \u00XX escape at `p` (at the reverse solidus, 6 bytes there) stands for when the
// writer writes that byte so, or -1.
inline int u_escape_byte(const char* p) {
  if (p[2] != '0' || p[3] != '0') return -1;
  const int hi = kLetters.hex[static_cast<uint8_t>(p[4])];
  const int lo = kLetters.hex[static_cast<uint8_t>(p[5])];
  if (hi < 0 || lo < 0) return -1;
  const int c = hi << 4 | lo;
  return kEscapes.code[c] == 'u' ? c : -1;
}

class WrittenForm {
 public:
  explicit WrittenForm(const char* end) : end_(end) {}

  const char* value(const char* p, size_t depth) const {
    if (p == end_) return nullptr;
    switch (*p) {
      case '"': {
        bool escaped;
        return string_end(p, escaped);
      }
      case '{':
        return object(p, depth);
      case '[':
        return array(p, depth);
      case 't':
        return literal(p, "true", 4);
      case 'f':
        return literal(p, "false", 5);
      case 'n':
        return literal(p, "null", 4);
      default:
        return number(p);
    }
  }

  // Valid UTF-8 with no byte below 0x20 unescaped and only the writer's escapes.
  const char* string_end(const char* p, bool& escaped) const {
    escaped = false;
    const char* const end = end_;
    return scan_json_string(p + 1, end, [end, &escaped](const char* e) -> const char* {
      if (end - e < 2) return nullptr;
      escaped = true;
      const auto letter = static_cast<uint8_t>(e[1]);
      if (kLetters.used[letter]) return e + 2;
      return letter == 'u' && end - e >= 6 && u_escape_byte(e) >= 0 ? e + 6 : nullptr;
    });
  }

 private:
  const char* literal(const char* p, const char* word, size_t n) const {
    if (static_cast<size_t>(end_ - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
    return p + n;
  }

  // Integers are written as read when they fit the reader's integer kinds (u64, i64 below
  // zero; -0 reads as a double); other numbers are read as the nearest double, which must be
  // written back to the same bytes.
  const char* number(const char* p) const {
    const JsonNumberText n = scan_json_number(p, end_);
    if (n.end == nullptr) return nullptr;
    if (n.integral) {
      uint64_t mant;
      if (n.int_len > 20 || !json_digits_u64(n.digits, n.end, mant)) return nullptr;
      if (n.negative && (mant == 0 || mant > uint64_t{1} << 63)) return nullptr;
      return n.end;
    }
    // The reader's double is the nearest one, as from_chars gives it. Out of range, the reader
    // either refuses it or reads a zero, whose text ("0.0", "-0.0") is not out of range.
    double d = 0;
    const auto r = std::from_chars(p, n.end, d);
    if (r.ec != std::errc() || r.ptr != n.end) return nullptr;
    char again[kJsonF64TextMax];
    const size_t len = format_json_f64(d, again);
    if (len != static_cast<size_t>(n.end - p) || std::memcmp(again, p, len) != 0) return nullptr;
    return n.end;
  }

  const char* array(const char* p, size_t depth) const {
    if (depth == kJsonMaxDepth) return nullptr;
    ++p;
    if (p < end_ && *p == ']') return p + 1;
    for (;;) {
      p = value(p, depth + 1);
      if (p == nullptr || p == end_) return nullptr;
      if (*p == ']') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
  }

  // Members in ascending order of their names, each name once: the reader keeps the later of
  // equal names and the writer writes them in order, so any other text is written otherwise.
  const char* object(const char* p, size_t depth) const {
    if (depth == kJsonMaxDepth) return nullptr;
    ++p;
    if (p < end_ && *p == '}') return p + 1;
    // Names with escapes are compared as they read; the last two are kept.
    std::string decoded[2];
    size_t slot = 0;
    std::string_view last;
    bool first = true;
    for (;;) {
      if (p == end_ || *p != '"') return nullptr;
      bool escaped;
      const char* const name_end = string_end(p, escaped);
      if (name_end == nullptr) return nullptr;
      std::string_view name(p + 1, static_cast<size_t>(name_end - 1 - (p + 1)));
      if (escaped) {
        std::string& held = decoded[slot];
        slot ^= 1;
        held.clear();
        decode_written_json_string(name, held);
        name = held;
      }
      if (!first && !json_name_less(last, name)) return nullptr;
      first = false;
      last = name;
      p = name_end;
      if (p == end_ || *p != ':') return nullptr;
      p = value(p + 1, depth + 1);
      if (p == nullptr || p == end_) return nullptr;
      if (*p == '}') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
  }

  const char* const end_;
};

}  // namespace

const char* written_json_value_end(const char* p, const char* end, size_t depth) {
  return WrittenForm(end).value(p, depth);
}

const char* written_json_string_end(const char* p, const char* end, bool& escaped) {
  if (p == end || *p != '"') return nullptr;
  return WrittenForm(end).string_end(p, escaped);
}

void decode_written_json_string(std::string_view raw, std::string& out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    const char* const escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (escape == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      return;
    }
    out.append(p, static_cast<size_t>(escape - p));
    const auto letter = static_cast<uint8_t>(escape[1]);
    if (letter == 'u') {
      out.push_back(static_cast<char>(u_escape_byte(escape)));
      p = escape + 6;
    } else {
      out.push_back(static_cast<char>(kLetters.byte[letter]));
      p = escape + 2;
    }
  }
}

}  // namespace qrl
