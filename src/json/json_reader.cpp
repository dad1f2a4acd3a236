#include "json/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "json/json_errors.h"
#include "json/json_number_text.h"
#include "json/utf8.h"
#include "json/word_bits.h"

namespace qrl {

namespace {

// One pass over the text straight into JsonValue: no intermediate document, no copy of the
// input. Containers collect their elements in a per-depth scratch vector (only one container
// per depth is open at a time, so a slot stays put while its value is read) and then move them
// into a vector of exactly their size: one allocation per array or object.

struct ByteTables {
  bool plain[256] = {};  // needs nothing in a string
  int8_t hex[256] = {};  // value of a hexadecimal digit, -1 for others
  constexpr ByteTables() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    for (int c = 0; c < 256; ++c) hex[c] = -1;
    for (int c = '0'; c <= '9'; ++c) hex[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = static_cast<int8_t>(c - 'A' + 10);
  }
};
constexpr ByteTables kBytes;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Scratch of one thread. Levels below kKeptLevels keep up to kKeptBytes of capacity between
// reads; deeper ones are freed after each read that used them.
constexpr size_t kKeptLevels = 8;
constexpr size_t kKeptBytes = 16 * 1024;

// A member's place in the sort: the prefix of its name and its index in the scratch vector.
struct SortKey {
  uint64_t prefix;
  size_t index;
};

// A member being read, with the sort prefix of its name.
struct ScratchMember {
  JsonMember member;
  uint64_t prefix;
};

struct Scratch {
  std::vector<JsonValue> elements[kJsonMaxDepth];
  std::vector<ScratchMember> members[kJsonMaxDepth];
  std::vector<SortKey> order;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

template <class T>
void trim(std::vector<T>& v, size_t level) {
  if (level >= kKeptLevels || v.capacity() * sizeof(T) > kKeptBytes) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// Whether the decimal number in [digits, end) (no sign) is at least 1, judged from its
// leading digits and exponent; only called for values beyond the double range.
bool magnitude_at_least_one(const char* p, const char* end) {
  int64_t lead = 0;  // position of the first non-zero digit relative to the point
  bool seen = false;
  int64_t int_digits = 0;
  for (; p < end && is_digit(*p); ++p, ++int_digits) {
    if (!seen && *p != '0') {
      seen = true;
      lead = int_digits;
    }
  }
  if (p < end && *p == '.') {
    ++p;
    for (int64_t i = 0; p < end && is_digit(*p); ++p, ++i) {
      if (!seen && *p != '0') {
        seen = true;
        lead = int_digits + i;
      }
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool neg = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end; ++p) {
      if (exp < 1000000000) exp = exp * 10 + (*p - '0');
    }
    if (neg) exp = -exp;
  }
  // The value is 0.d... x 10^(int_digits - lead + exp); at least 1 when that power is positive.
  return seen && int_digits - lead + exp > 0;
}

class Reader {
 public:
  Reader(const char* begin, const char* end, Scratch& scratch) : base_(begin), end_(end), s_(scratch) {}

  bool document(JsonValue& out) {
    const char* p = skip_ws(base_);
    if (p == end_) return fail("input holds no value", p) != nullptr;
    p = value(p, 0, out);
    if (p == nullptr) return false;
    p = skip_ws(p);
    if (p != end_) return fail("unexpected content after the value", p) != nullptr;
    return true;
  }

  // Empties the levels this read used and frees what the deep ones kept. A successful read
  // has emptied the shallow ones already; a failed one may have left values there.
  void release_levels(bool ok) {
    for (size_t level = ok ? kKeptLevels : 0; level < deepest_; ++level) {
      trim(s_.elements[level], level);
      trim(s_.members[level], level);
    }
  }

  const char* what() const { return what_; }
  size_t position() const { return position_; }

 private:
  const char* skip_ws(const char* p) const {
    if (p < end_ && static_cast<unsigned char>(*p) > ' ') return p;  // the usual case: no space
    while (p < end_ && is_ws(*p)) ++p;
    return p;
  }

  const char* value(const char* p, size_t depth, JsonValue& out) {
    if (p == end_) return fail("unexpected end of text", p);
    switch (*p) {
      case '"':
        return string(p + 1, out.make_string());
      case '{':
        return object(p, depth, out);
      case '[':
        return array(p, depth, out);
      case 't':
        if (!literal(p, "true", 4)) return fail("invalid literal", p);
        out.set_bool(true);
        return p + 4;
      case 'f':
        if (!literal(p, "false", 5)) return fail("invalid literal", p);
        out.set_bool(false);
        return p + 5;
      case 'n':
        if (!literal(p, "null", 4)) return fail("invalid literal", p);
        return p + 4;  // `out` is null already
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(p, out);
      default:
        return fail("unexpected character", p);
    }
  }

  bool literal(const char* p, const char* word, size_t n) const {
    return static_cast<size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0;
  }

  // `p` is just past the opening quote; appends the decoded text to `out`.
  const char* string(const char* p, std::string& out) {
    const char* const open = p - 1;
    const char* run = p;  // start of the bytes not yet copied
    for (;;) {
      for (;;) {
        if (end_ - p < 8) {
          while (p < end_ && kBytes.plain[static_cast<uint8_t>(*p)]) ++p;
          break;
        }
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (const uint64_t marks = special_bytes(w)) {
          if constexpr (std::endian::native == std::endian::little) {
            p += std::countr_zero(marks) >> 3;
          } else {
            while (kBytes.plain[static_cast<uint8_t>(*p)]) ++p;
          }
          break;
        }
        p += 8;
      }
      if (p == end_) return fail("unterminated string", open);
      const auto c = static_cast<uint8_t>(*p);
      if (c == '"') {
        out.append(run, static_cast<size_t>(p - run));
        return p + 1;
      }
      if (c >= 0x80) {
        const size_t n = utf8_sequence_len(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(end_ - p));
        if (n == 0) return fail("invalid utf-8 in string", p);
        p += n;
        continue;
      }
      if (c != '\\') return fail("unescaped control character in string", p);
      out.append(run, static_cast<size_t>(p - run));
      p = escape(p, out);
      if (p == nullptr) return nullptr;
      run = p;
    }
  }

  // `p` is at a reverse solidus.
  const char* escape(const char* p, std::string& out) {
    if (end_ - p < 2) return fail("unterminated string", p);
    switch (p[1]) {
      case '"':
        out.push_back('"');
        return p + 2;
      case '\\':
        out.push_back('\\');
        return p + 2;
      case '/':
        out.push_back('/');
        return p + 2;
      case 'b':
        out.push_back('\b');
        return p + 2;
      case 'f':
        out.push_back('\f');
        return p + 2;
      case 'n':
        out.push_back('\n');
        return p + 2;
      case 'r':
        out.push_back('\r');
        return p + 2;
      case 't':
        out.push_back('\t');
        return p + 2;
      case 'u':
        break;
      default:
        return fail("invalid escape", p);
    }
    int32_t cp = hex4(p + 2);
    if (cp < 0) return fail("invalid escape", p);
    const char* next = p + 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate", p);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low = (end_ - next >= 2 && next[0] == '\\' && next[1] == 'u') ? hex4(next + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate", p);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      next += 6;
    }
    char utf8[4];
    size_t n;
    if (cp < 0x80) {
      utf8[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
      utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
      utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      utf8[0] = static_cast<char>(0xF0 | (cp >> 18));
      utf8[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    out.append(utf8, n);
    return next;
  }

  // The four hexadecimal digits at p as a number, or -1.
  int32_t hex4(const char* p) const {
    if (end_ - p < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int8_t d = kBytes.hex[static_cast<uint8_t>(p[i])];
      if (d < 0) return -1;
      v = (v << 4) | d;
    }
    return v;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const char* number(const char* p, JsonValue& out) {
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const int_digits = p;
    while (p < end_ && is_digit(*p)) ++p;
    const size_t int_len = static_cast<size_t>(p - int_digits);
    // A digit after a leading zero could only be an error further on; say so here.
    if (int_len == 0 || (*int_digits == '0' && int_len > 1)) return fail("invalid number", start);
    const bool integral = p == end_ || (*p != '.' && (*p | 0x20) != 'e');

    if (integral) {
      if (int_len <= 20) {
        uint64_t mant = 0;
        const bool fits = json_digits_u64(int_digits, p, mant);
        if (fits && !negative) {
          out.set_u64(mant);
          return p;
        }
        if (fits && mant == 0) {
          out.set_f64(-0.0);
          return p;
        }
        if (fits && mant <= uint64_t{1} << 63) {
          out.set_i64(static_cast<int64_t>(0 - mant));
          return p;
        }
      }
      return exact_double(start, p, negative, out);
    }

    const char* frac_digits = p;
    size_t frac_len = 0;
    if (*p == '.') {
      frac_digits = ++p;
      while (p < end_ && is_digit(*p)) ++p;
      frac_len = static_cast<size_t>(p - frac_digits);
      if (frac_len == 0) return fail("invalid number", start);
    }
    int64_t exp = 0;
    bool huge_exp = false;
    if (p < end_ && (*p | 0x20) == 'e') {
      ++p;
      const bool exp_negative = p < end_ && *p == '-';
      if (p < end_ && (*p == '-' || *p == '+')) ++p;
      if (p == end_ || !is_digit(*p)) return fail("invalid number", start);
      for (; p < end_ && is_digit(*p); ++p) {
        if (exp < 100000) {
          exp = exp * 10 + (*p - '0');
        } else {
          huge_exp = true;
        }
      }
      if (exp_negative) exp = -exp;
    }

    if (int_len + frac_len <= 19 && !huge_exp) {
      // Up to 19 digits fit a u64. When that and the power of ten are exact doubles, one
      // rounding gives the nearest double.
      uint64_t mant = 0;
      for (const char* d = int_digits; d < int_digits + int_len; ++d) mant = mant * 10 + static_cast<uint64_t>(*d - '0');
      for (const char* d = frac_digits; d < frac_digits + frac_len; ++d) mant = mant * 10 + static_cast<uint64_t>(*d - '0');
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const int64_t e10 = exp - static_cast<int64_t>(frac_len);
      if (mant <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
        double d = static_cast<double>(mant);
        d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
        out.set_f64(negative ? -d : d);
        return p;
      }
    }
    return exact_double(start, p, negative, out);
  }

  // The general case: the nearest double; overflow is refused, underflow reads as zero.
  const char* exact_double(const char* start, const char* end, bool negative, JsonValue& out) {
    double d = 0;
    const auto r = std::from_chars(start, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(start + (negative ? 1 : 0), end)) return fail("number out of range", start);
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      return fail("invalid number", start);
    }
    out.set_f64(d);
    return end;
  }

  const char* array(const char* p, size_t depth, JsonValue& out) {
    if (depth == kJsonMaxDepth) return fail("nesting too deep", p);
    note_depth(depth);
    std::vector<JsonValue>& buf = s_.elements[depth];
    buf.clear();
    p = skip_ws(p + 1);
    if (p < end_ && *p == ']') {
      out.make_array();
      return p + 1;
    }
    for (;;) {
      p = value(p, depth + 1, buf.emplace_back());
      if (p == nullptr) return nullptr;
      p = skip_ws(p);
      if (p == end_) return fail("unterminated array", p);
      if (*p == ']') break;
      if (*p != ',') return fail("expected ',' or ']'", p);
      p = skip_ws(p + 1);
    }
    JsonArray& arr = out.make_array();
    arr.assign(std::make_move_iterator(buf.begin()), std::make_move_iterator(buf.end()));
    trim(buf, depth);
    return p + 1;
  }

  const char* object(const char* p, size_t depth, JsonValue& out) {
    if (depth == kJsonMaxDepth) return fail("nesting too deep", p);
    note_depth(depth);
    std::vector<ScratchMember>& buf = s_.members[depth];
    buf.clear();
    p = skip_ws(p + 1);
    if (p < end_ && *p == '}') {
      out.make_object();
      return p + 1;
    }
    bool ascending = true;  // names strictly ascending so far: no sorting, no duplicates
    for (;;) {
      if (p == end_ || *p != '"') return fail("expected a member name", p);
      ScratchMember& m = buf.emplace_back();
      const char* const name = p + 1;
      p = string(name, m.member.first);
      if (p == nullptr) return nullptr;
      m.prefix = name_prefix(name, static_cast<size_t>(p - 1 - name), m.member.first);
      if (ascending && buf.size() > 1) ascending = member_less(buf[buf.size() - 2], m);
      p = skip_ws(p);
      if (p == end_ || *p != ':') return fail("expected ':'", p);
      p = value(skip_ws(p + 1), depth + 1, m.member.second);
      if (p == nullptr) return nullptr;
      p = skip_ws(p);
      if (p == end_) return fail("unterminated object", p);
      if (*p == '}') break;
      if (*p != ',') return fail("expected ',' or '}'", p);
      p = skip_ws(p + 1);
    }
    std::vector<JsonMember> members;
    members.reserve(buf.size());
    if (ascending) {
      for (ScratchMember& m : buf) members.push_back(std::move(m.member));
    } else {
      ordered_members(buf, members);
    }
    out.make_object() = JsonObject::from_sorted_members(std::move(members));
    trim(buf, depth);
    return p + 1;
  }

  // The first 8 bytes of a name as a big-endian number, zero-padded. Names without escapes are
  // read from the text (`raw` bytes at `text`), 8 bytes at once where the text has them.
  uint64_t name_prefix(const char* text, size_t raw, const std::string& name) const {
    const size_t n = name.size();
    if (n == raw && end_ - text >= 8) {
      uint64_t w;
      std::memcpy(&w, text, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      return n >= 8 ? w : w & ~(~uint64_t{0} >> (8 * n));
    }
    uint64_t k = 0;
    for (size_t i = 0; i < n && i < 8; ++i) k |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    return k;
  }

  static bool member_less(const ScratchMember& a, const ScratchMember& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return json_name_less(a.member.first, b.member.first);
  }

  // Orders the members by name (stably, so the later of equal names stays last) through
  // keys, keeps the last of each name and moves them out in that order.
  void ordered_members(std::vector<ScratchMember>& buf, std::vector<JsonMember>& members) {
    const size_t n = buf.size();
    std::vector<SortKey>& order = s_.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = {buf[i].prefix, i};
    auto less = [&buf](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return json_name_less(buf[a.index].member.first, buf[b.index].member.first);
    };
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {
        const SortKey m = order[i];
        size_t j = i;
        for (; j > 0 && less(m, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = m;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), less);
    }
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && !less(order[i], order[i + 1])) continue;  // a later member has this name
      members.push_back(std::move(buf[order[i].index].member));
    }
    if (order.capacity() * sizeof(SortKey) > kKeptBytes) std::vector<SortKey>().swap(order);
  }

  void note_depth(size_t depth) {
    if (depth >= deepest_) deepest_ = depth + 1;
  }

  const char* fail(const char* what, const char* at) {
    what_ = what;
    position_ = static_cast<size_t>(at - base_);
    return nullptr;
  }

  const char* const base_;
  const char* const end_;
  Scratch& s_;
  size_t deepest_ = 0;
  const char* what_ = "";
  size_t position_ = 0;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text, ErrorKind kind, std::string_view message) {
  auto error = [&](std::string what, size_t position) {
    return Error::make(kind).with_message(message).with_source(JsonErrorCause(std::move(what), position));
  };
  if (text.empty()) return error("input is empty", 0);
  Reader reader(text.data(), text.data() + text.size(), thread_scratch());
  JsonValue value;
  const bool ok = reader.document(value);
  reader.release_levels(ok);
  if (!ok) return error(reader.what(), reader.position());
  return value;
}

Result<JsonValue> read_json(std::string_view text) {
  return read_json(text, ErrorKind::Usage, "invalid json");
}

Result<JsonValue> read_json_bytes(std::string_view bytes) {
  // A text the reader accepts is UTF-8: outside strings it takes only ASCII, and inside them
  // it checks each sequence as utf8_valid_prefix does. So the separate pass over the bytes is
  // needed only to tell which failure comes first, the encoding's or the reader's.
  Result<JsonValue> value = read_json(bytes);
  if (value.ok()) return value;
  size_t valid = utf8_valid_prefix(bytes);
  if (valid != bytes.size()) {
    return make_error(ErrorKind::Usage, "invalid json utf-8").with_source(Utf8ErrorCause(valid));
  }
  return value;
}

}  // namespace qrl
