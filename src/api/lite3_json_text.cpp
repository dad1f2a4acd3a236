#include "api/lite3_json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/json_reader.h"
#include "api/json_sink.h"
#include "api/json_value.h"
#include "api/json_writer.h"
#include "api/utf8.h"
#include "lite3/lite3.h"

namespace qrl {

namespace {

// What the three passes do, and so what this writer does in one:
// - The rendering walks each container in stored order and fails on any damage the walk meets,
//   on a container nested 32 deep (the reader's 127 is never reached first), on a string of
//   stored size 0, and on a unit of work past the document's length (every value 1, every
//   string, bytes value and member name its length). Its writer then refuses a non-finite float
//   and a string or member name that is not UTF-8 (by the same rule as utf8_valid_prefix, so the
//   later UTF-8 check of the text never fails on its own).
// - The reader gets back every value as stored: integers as integers (non-negative ones
//   unsigned), every finite float bit for bit, bytes values as their Base64 text, and member
//   names cut at their first zero byte, sorted by their bytes, the later of two equal names
//   winning. It fails on nothing the rendering writes.
// - The writer writes that value compactly.
// Every failure is one and the same to the caller, so checks may run in any order; a member
// whose value loses to a later one of the same name is still checked, without text.
static_assert(LITE3_MAX_JSON_NESTING < kJsonMaxDepth);

struct Member {
  uint64_t prefix;  // first 8 bytes of the name, big-endian, zero-padded: most comparisons end here
  const char* name;
  size_t name_len;
  size_t value_ofs;
};

// Members of the objects being written, innermost object last. Kept per thread between calls
// up to a bound, so that small documents cost no allocation here.
constexpr size_t kKeptMembers = 1024;

std::vector<Member>& thread_members() {
  thread_local std::vector<Member> members;
  return members;
}

uint64_t name_prefix(const char* name, size_t len) {
  uint64_t k = 0;
  if (len >= 8) {
    std::memcpy(&k, name, 8);
    if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
    return k;
  }
  for (size_t i = 0; i < len; ++i) k |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return k;
}

// Length of a stored name up to its first zero byte; most names are short.
size_t name_length(const char* chars, size_t len) {
  if (len > 16) {
    const void* nul = std::memchr(chars, 0, len);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chars) : len;
  }
  for (size_t i = 0; i < len; ++i) {
    if (chars[i] == 0) return i;
  }
  return len;
}

bool name_is_utf8(const char* chars, size_t len) {
  if (len <= 16) {
    unsigned high = 0;
    for (size_t i = 0; i < len; ++i) high |= static_cast<unsigned char>(chars[i]);
    if (high < 0x80) return true;
  }
  return is_valid_utf8(std::string_view(chars, len));
}

// put_json_string for text not yet known to be UTF-8, checked in the same pass: false, with an
// unspecified tail written, when it is not (by the rule of utf8_valid_prefix).
bool put_json_string_utf8(JsonSink<std::string>& sink, std::string_view text) {
  using json_sink_detail::kEscapes;
  using json_sink_detail::kHighs;
  using json_sink_detail::word_needs_escape;
  using json_sink_detail::put_escape;
  const char* s = text.data();
  const char* const end = s + text.size();
  // Unescaped bytes take the room of their own; each escape asks for its extra bytes.
  char* p = sink.room(text.size() + 2);
  *p++ = '"';
  for (;;) {
    while (end - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if ((w & kHighs) != 0 || word_needs_escape(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      s += 8;
    }
    if (s == end) break;
    const uint8_t c = static_cast<uint8_t>(*s);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_len(reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(end - s));
      if (n == 0) return false;
      std::memcpy(p, s, n);
      p += n;
      s += n;
      continue;
    }
    const char code = kEscapes.code[c];
    ++s;
    if (code == 0) {
      *p++ = static_cast<char>(c);
      continue;
    }
    sink.commit(p);
    p = put_escape(sink.room(6 + static_cast<size_t>(end - s) + 1), c, code);
  }
  *p++ = '"';
  sink.commit(p);
  return true;
}

bool member_less(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return json_name_less(std::string_view(a.name, a.name_len), std::string_view(b.name, b.name_len));
}

bool same_name(const Member& a, const Member& b) {
  return a.prefix == b.prefix && a.name_len == b.name_len && std::memcmp(a.name, b.name, a.name_len) == 0;
}

// Stable, so that of equal names the one met later stays later.
void sort_members(Member* first, Member* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      const Member m = first[i];
      size_t j = i;
      for (; j > 0 && member_less(m, first[j - 1]); --j) first[j] = first[j - 1];
      first[j] = m;
    }
  } else {
    std::stable_sort(first, last, member_less);
  }
}

class Writer {
 public:
  Writer(std::span<const uint8_t> doc, std::string& out, std::vector<Member>& members)
      : buf_(doc.data()), len_(doc.size()), sink_(out), members_(members) {}

  bool root(size_t ofs, Lite3JsonShape* shape) {
    if (len_ > LITE3_MAX_BUFLEN || len_ < LITE3_NODE_SIZE || ofs > len_ - LITE3_NODE_SIZE) return false;
    if (buf_[ofs] != LITE3_TYPE_OBJECT && buf_[ofs] != LITE3_TYPE_ARRAY) return false;
    shape_ = shape;
    if (shape_ != nullptr) *shape_ = Lite3JsonShape{buf_[ofs] == LITE3_TYPE_ARRAY, true};
    return container<true>(ofs, 0);
  }

 private:
  bool charge(uint64_t n) {
    work_ += n;
    return work_ <= len_;
  }

  template <bool kEmit>
  bool container(size_t ofs, uint32_t depth) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING || ofs > len_ - LITE3_NODE_SIZE) return false;
    return buf_[ofs] == LITE3_TYPE_ARRAY ? array<kEmit>(ofs, depth) : object<kEmit>(ofs, depth);
  }

  template <bool kEmit>
  struct ArrayWalk {
    Writer* w;
    uint32_t depth;
    bool first;
  };

  template <bool kEmit>
  static int array_item(void* ctx, const char*, uint32_t, size_t v) {
    auto& a = *static_cast<ArrayWalk<kEmit>*>(ctx);
    Writer& w = *a.w;
    if (!w.charge(1)) return 1;
    if (a.depth == 0 && w.shape_ != nullptr && w.buf_[v] != LITE3_TYPE_STRING &&
        w.buf_[v] != LITE3_TYPE_BYTES) {
      w.shape_->all_strings = false;
    }
    if constexpr (kEmit) {
      if (!a.first) w.sink_.put(',');
    }
    a.first = false;
    return w.value<kEmit>(v, a.depth + 1) ? 0 : 1;
  }

  template <bool kEmit>
  bool array(size_t ofs, uint32_t depth) {
    if constexpr (kEmit) sink_.put('[');
    ArrayWalk<kEmit> walk{this, depth, true};
    if (lite3_walk(buf_, len_, ofs, &array_item<kEmit>, &walk) != 0) return false;
    if constexpr (kEmit) sink_.put(']');
    return true;
  }

  static int object_item(void* ctx, const char* chars, uint32_t key_len, size_t v) {
    Writer& w = *static_cast<Writer*>(ctx);
    // A damaged tree may mix array nodes into an object: their items bring no name, which the
    // rendering refuses.
    if (chars == nullptr) return 1;
    size_t name_len;
    uint64_t prefix;
    if (key_len <= 8 && w.buf_ + w.len_ - reinterpret_cast<const uint8_t*>(chars) >= 8) {
      // A short name in one word: its end at the first zero byte, its UTF-8 check when no
      // byte is ASCII, and its sort prefix, without a loop.
      uint64_t word;
      std::memcpy(&word, chars, 8);
      if constexpr (std::endian::native != std::endian::little) word = __builtin_bswap64(word);
      const uint64_t in_key = key_len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * key_len)) - 1;
      const uint64_t zeros = (word - json_sink_detail::kOnes) & ~word & json_sink_detail::kHighs & in_key;
      name_len = zeros == 0 ? key_len : static_cast<size_t>(__builtin_ctzll(zeros) / 8);
      const uint64_t in_name = name_len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * name_len)) - 1;
      word &= in_name;
      if ((word & json_sink_detail::kHighs) != 0 && !is_valid_utf8(std::string_view(chars, name_len))) {
        return 1;
      }
      prefix = __builtin_bswap64(word);
    } else {
      name_len = name_length(chars, key_len);
      if (!name_is_utf8(chars, name_len)) return 1;
      prefix = name_prefix(chars, name_len);
    }
    if (!w.charge(1 + uint64_t{name_len})) return 1;
    w.members_.push_back(Member{prefix, chars, name_len, v});
    return 0;
  }

  template <bool kEmit>
  bool object(size_t ofs, uint32_t depth) {
    // Names are sorted before any value is written; the values are checked as they are written.
    const size_t base = members_.size();
    if (lite3_walk(buf_, len_, ofs, &object_item, this) != 0) return false;
    const size_t end = members_.size();
    sort_members(members_.data() + base, members_.data() + end);
    if constexpr (kEmit) sink_.put('{');
    bool first = true;
    for (size_t i = base; i < end; ++i) {
      // Copied out: writing the value may grow the vector.
      const Member m = members_[i];
      if (i + 1 < end && same_name(m, members_[i + 1])) {
        if (!value<false>(m.value_ofs, depth + 1)) return false;
        continue;
      }
      if constexpr (kEmit) {
        if (!first) sink_.put(',');
        put_json_string(sink_, std::string_view(m.name, m.name_len));
        sink_.put(':');
      }
      first = false;
      if (!value<kEmit>(m.value_ofs, depth + 1)) return false;
    }
    members_.resize(base);
    if constexpr (kEmit) sink_.put('}');
    return true;
  }

  // The value at v, whose bounds and type code the walk has checked; its unit of work is
  // charged by the container.
  template <bool kEmit>
  bool value(size_t v, uint32_t depth) {
    const uint8_t* p = buf_ + v;
    switch (p[0]) {
      case LITE3_TYPE_NULL:
        if constexpr (kEmit) sink_.put("null", 4);
        return true;
      case LITE3_TYPE_BOOL:
        if constexpr (kEmit) {
          if (p[1] != 0) {
            sink_.put("true", 4);
          } else {
            sink_.put("false", 5);
          }
        }
        return true;
      case LITE3_TYPE_I64: {
        if constexpr (kEmit) {
          int64_t n;
          std::memcpy(&n, p + 1, 8);
          put_json_int(sink_, n);
        }
        return true;
      }
      case LITE3_TYPE_F64: {
        double d;
        std::memcpy(&d, p + 1, 8);
        if (!std::isfinite(d)) return false;
        if constexpr (kEmit) {
          char* out = sink_.room(kJsonF64TextMax);
          sink_.commit(out + format_json_f64(d, out));
        }
        return true;
      }
      case LITE3_TYPE_BYTES: {
        uint32_t n;
        std::memcpy(&n, p + 1, 4);
        if (!charge(n)) return false;
        if constexpr (kEmit) {
          size_t text_len = 0;
          char* text = nibble_base64(p + 5, n, &text_len);
          if (text == nullptr) return false;
          put_json_string(sink_, std::string_view(text, text_len));
          std::free(text);
        }
        return true;
      }
      case LITE3_TYPE_STRING: {
        uint32_t size;
        std::memcpy(&size, p + 1, 4);
        if (size == 0 || !charge(size - 1)) return false;
        const std::string_view text(reinterpret_cast<const char*>(p + 5), size - 1);
        if constexpr (kEmit) {
          return put_json_string_utf8(sink_, text);
        } else {
          return is_valid_utf8(text);
        }
      }
      case LITE3_TYPE_OBJECT:
      case LITE3_TYPE_ARRAY:
        return container<kEmit>(v, depth);
      default:
        return false;
    }
  }

  const uint8_t* const buf_;
  const size_t len_;
  uint64_t work_ = 1;
  JsonSink<std::string> sink_;
  std::vector<Member>& members_;
  Lite3JsonShape* shape_ = nullptr;
};

}  // namespace

bool write_lite3_json(std::span<const uint8_t> doc, size_t ofs, std::string& out, Lite3JsonShape* shape) {
  std::vector<Member>& members = thread_members();
  members.clear();
  bool ok;
  {
    Writer writer(doc, out, members);
    ok = writer.root(ofs, shape);
  }
  if (members.capacity() > kKeptMembers) std::vector<Member>().swap(members);
  return ok;
}

}  // namespace qrl
