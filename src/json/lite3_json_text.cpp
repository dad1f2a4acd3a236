#include "json/lite3_json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_reader.h"
#include "json/json_sink.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/member_order.h"
#include "json/utf8.h"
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
  uint64_t second;  // the next 8 bytes the same way, for names that share their first 8
  const char* name;
  uint32_t name_len;
  uint32_t order;  // place in the walk: of equal names the later one wins
  size_t value_ofs;
};

// A stack of trivially copyable records kept per thread between calls up to a bound, so that
// small documents cost no allocation, and grown without the zeroing a vector's resize does.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* data() { return data_.get(); }
  // Room for `n` records past the first `used`; earlier records are kept, pointers are not.
  T* reserve(size_t used, size_t n) {
    if (cap_ - used < n) grow(used, n);
    return data_.get() + used;
  }
  size_t capacity() const { return cap_; }
  void trim(size_t kept) {
    if (cap_ > kept) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  [[gnu::noinline]] void grow(size_t used, size_t n) {
    const size_t cap = std::max({used + n, 2 * cap_, size_t{64}});
    std::unique_ptr<T[]> bigger(new T[cap]);
    if (used != 0) std::memcpy(bigger.get(), data_.get(), used * sizeof(T));
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<T[]> data_;
  size_t cap_ = 0;
};

// Members of the objects being written (innermost object last) and items of the arrays being
// written (innermost last). Kept up to a bound that holds the objects of texts of about 1 MiB,
// whose records would otherwise be fresh, faulting pages on every read.
constexpr size_t kKeptRecords = 1u << 16;

// In one thread-local object: each thread-local costs a look-up through the library's TLS
// block on every call.
struct ThreadRecords {
  Scratch<Member> members;
  Scratch<lite3_item> items;
};

ThreadRecords& thread_records() {
  thread_local ThreadRecords records;
  return records;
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

// The low n bytes (n <= 8) of a word set, the others clear.
inline uint64_t low_bytes(size_t n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; }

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

#if defined(__SSE2__)
// Bit i set when byte i of v needs an escape (below 0x20, '"' or '\\') or, with kHigh, is
// 0x80 or above (which compares below 0x20 as a signed byte).
template <bool kHigh>
inline unsigned sse_look_bits(__m128i v) {
  const __m128i below = kHigh ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                              : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i odd = _mm_or_si128(below, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(odd));
}
#endif

// put_json_string for text not yet known to be UTF-8, checked in the same pass: false, with an
// unspecified tail written, when it is not (by the rule of utf8_valid_prefix). Inline: called
// once a string value in the containers' loops, where the call cost a fifth of the string.
template <class Buffer>
[[gnu::always_inline]] inline bool put_json_string_utf8(JsonSink<Buffer>& sink, std::string_view text) {
  using json_sink_detail::kEscapes;
  using json_sink_detail::word_needs_escape;
  using json_sink_detail::put_escape;
  const char* s = text.data();
  const char* const end = s + text.size();
  // Unescaped bytes take the room of their own; each escape asks for its extra bytes.
  char* p = sink.room(text.size() + 2);
  *p++ = '"';
  if (text.size() < 8 && json_sink_detail::copy_short_plain<true>(s, text.size(), p)) {
    p[text.size()] = '"';
    sink.commit(p + text.size() + 1);
    return true;
  }
#if defined(__SSE2__)
  if (text.size() >= 16) {
    // 16 bytes at a time while none needs a look, then the last 16 at once when as plain;
    // what is left goes to the loop below.
    auto plain = [](__m128i v) { return sse_look_bits<true>(v) == 0; };
    while (end - s >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      if (!plain(v)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      p += 16;
      s += 16;
    }
    // Rewrites bytes already written with the same values: a block before was copied as is.
    if (const size_t rest = static_cast<size_t>(end - s); rest > 0 && rest < 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      if (plain(v)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + rest - 16), v);
        p += rest;
        s = end;
      }
    }
    if (s == end) {
      *p++ = '"';
      sink.commit(p);
      return true;
    }
  }
#endif
  for (;;) {
    while (end - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if ((w & kHighs) != 0 || word_needs_escape(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      s += 8;
    }
    // A plain tail of a text of 8 bytes or more: check and copy the last 8 bytes, rewriting
    // the ones already written with the same values.
    if (const size_t rest = static_cast<size_t>(end - s); rest > 0 && rest < 8 && text.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, end - 8, 8);
      if ((w & kHighs) == 0 && !word_needs_escape(w)) {
        std::memcpy(p + rest - 8, &w, 8);
        p += rest;
        s = end;
      }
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

// By name, then by place in the walk, so that the order is total and any sort keeps the later
// of two equal names later.
[[gnu::noinline]] bool long_member_less(const Member& a, const Member& b) {
  const std::string_view x(a.name, a.name_len);
  const std::string_view y(b.name, b.name_len);
  if (x != y) return json_name_less(x, y);
  return a.order < b.order;
}

// Inline: called once a member in the hot loops, where most calls end at the first word.
[[gnu::always_inline]] inline bool member_less(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.second != b.second) return a.second < b.second;
  // Equal words hold equal names up to 16 bytes: names hold no zero byte.
  if (a.name_len <= 16 && b.name_len <= 16) return a.order < b.order;
  return long_member_less(a, b);
}

[[gnu::always_inline]] inline bool same_name(const Member& a, const Member& b) {
  if (a.prefix != b.prefix || a.second != b.second || a.name_len != b.name_len) return false;
  return a.name_len <= 16 || std::memcmp(a.name + 16, b.name + 16, a.name_len - 16) == 0;
}

// Members of a small object whose names all fit their prefix (the common case) go straight to
// their place: the rank of each is the number of members before it in order, counted without a
// branch, where an insertion sort would mispredict about once a member. Two such names are in
// the order of their prefixes (names hold no zero byte, so a shorter name that is the start of a
// longer one has the smaller prefix) and equal exactly when their prefixes are.
constexpr size_t kRankedMax = 8;

void place_short_members(const Member* from, size_t n, Member* to) {
  for (size_t i = 0; i < n; ++i) {
    // Before member i: the ones met earlier with a name not above its name, and the ones met
    // later with a name below it.
    const uint64_t key = from[i].prefix;
    size_t rank = 0;
    for (size_t j = 0; j < i; ++j) rank += from[j].prefix <= key;
    for (size_t j = i + 1; j < n; ++j) rank += from[j].prefix < key;
    to[rank] = from[i];
  }
}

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
    // Not stable_sort, which takes a buffer from the heap each call; the order is total.
    std::sort(first, last, member_less);
  }
}

// Puts the n members walked into name order at `to`: in the order remembered for their shape
// when it checks out (strictly ascending, which only the one true order is, since the order is
// total), else sorted, and the order then remembered.
void place_members(uint64_t shape, const Member* walked, size_t n, Member* to) {
  MemberOrderCache& cache = MemberOrderCache::of_thread();
  if (const uint32_t* order = cache.find(shape, n)) {
    to[0] = walked[order[0]];
    size_t i = 1;
    for (; i < n; ++i) {
      to[i] = walked[order[i]];
      if (!member_less(to[i - 1], to[i])) break;
    }
    if (i == n) return;
  }
  std::copy(walked, walked + n, to);
  sort_members(to, to + n);
  if (uint32_t* order = cache.remember(shape, n)) {
    for (size_t i = 0; i < n; ++i) order[i] = to[i].order;
  }
}

// Writes `"name":` (with a comma before it unless first) for a name known to be UTF-8 without
// zero bytes. A name of up to 16 bytes is whole in the member's two words: two stores when no
// byte needs an escape.
template <class Buffer>
void put_member_name(JsonSink<Buffer>& sink, const Member& m, bool first) {
  if (m.name_len <= 16) {
    // Byte i of the name in bits 8i..8i+7 of its word; bytes past the name are zero, and
    // left out of the check.
    const uint64_t lo = __builtin_bswap64(m.prefix);
    const uint64_t hi = __builtin_bswap64(m.second);
#if defined(__SSE2__)
    const __m128i both = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    const bool plain = (sse_look_bits<false>(both) & ((1u << m.name_len) - 1)) == 0;
#else
    const size_t lo_len = std::min<size_t>(m.name_len, 8);
    const size_t hi_len = m.name_len - lo_len;
    const uint64_t lo_past = lo_len == 8 ? 0 : ~uint64_t{0} << (8 * lo_len);
    const uint64_t hi_past = hi_len == 8 ? 0 : ~uint64_t{0} << (8 * hi_len);
    const uint64_t filler = kOnes * 'a';
    const bool plain = !json_sink_detail::word_needs_escape(lo | (lo_past & filler)) &&
                       !json_sink_detail::word_needs_escape(hi | (hi_past & filler));
#endif
    if (plain) {
      uint64_t w0 = lo;
      uint64_t w1 = hi;
      if constexpr (std::endian::native != std::endian::little) {
        w0 = __builtin_bswap64(w0);
        w1 = __builtin_bswap64(w1);
      }
      char* p = sink.room(16 + 4);
      *p = ',';
      p += first ? 0 : 1;
      *p++ = '"';
      std::memcpy(p, &w0, 8);
      std::memcpy(p + 8, &w1, 8);
      p += m.name_len;
      *p++ = '"';
      *p++ = ':';
      sink.commit(p);
      return;
    }
  }
  if (!first) sink.put(',');
  put_json_string(sink, std::string_view(m.name, m.name_len));
  sink.put(':');
}

template <class Buffer>
class Writer {
 public:
  Writer(std::span<const uint8_t> doc, Buffer& out, Scratch<Member>& members, Scratch<lite3_item>& items)
      : buf_(doc.data()), len_(doc.size()), sink_(out), members_(members), items_(items) {}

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

  // Stores the items of the container at ofs at items_[base, base + *count); false where the
  // walk fails. Every item costs at least one unit of work, so a container with more items than
  // the units left fails, and the walk is never asked for more: a damaged tree that visits its
  // nodes over and over stops as soon as the rendering would.
  bool collect(size_t ofs, size_t base, size_t* count) {
    const uint64_t left = len_ - std::min<uint64_t>(work_, len_);
    for (;;) {
      const size_t room = items_.capacity() - base;
      const size_t cap = static_cast<size_t>(std::min<uint64_t>(room, left));
      const int r = lite3_walk_items(buf_, len_, ofs, items_.data() + base, cap, count);
      if (r == 0) return true;
      if (r < 0 || cap == left) return false;
      // Out of room: walk again with more. Doubling keeps the repeated work below the rest.
      items_.reserve(base, 2 * room + 64);
    }
  }

  template <bool kEmit>
  bool container(size_t ofs, uint32_t depth) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING || ofs > len_ - LITE3_NODE_SIZE) return false;
    return buf_[ofs] == LITE3_TYPE_ARRAY ? array<kEmit>(ofs, depth) : object<kEmit>(ofs, depth);
  }

  template <bool kEmit>
  bool array(size_t ofs, uint32_t depth) {
    const size_t base = items_used_;
    size_t n = 0;
    items_.reserve(base, 16);
    if (!collect(ofs, base, &n) || !charge(n)) return false;
    items_used_ = base + n;
    if constexpr (kEmit) sink_.put('[');
    for (size_t i = 0; i < n; ++i) {
      // Read through the index: writing the value may move the records.
      const size_t v = items_.data()[base + i].val_ofs;
      if (depth == 0 && shape_ != nullptr && buf_[v] != LITE3_TYPE_STRING && buf_[v] != LITE3_TYPE_BYTES) {
        shape_->all_strings = false;
      }
      if constexpr (kEmit) {
        if (i != 0) sink_.put(',');
      }
      if (!item_value<kEmit>(v, depth + 1)) return false;
    }
    items_used_ = base;
    if constexpr (kEmit) sink_.put(']');
    return true;
  }

  // The member of an object item, or false where the rendering fails on its name.
  [[gnu::always_inline]] bool member_of(const lite3_item& item, uint32_t order, Member* m) {
    // A damaged tree may mix array nodes into an object: their items bring no name, which the
    // rendering refuses.
    const char* chars = item.key;
    const uint32_t key_len = item.key_len;
    if (chars == nullptr) return false;
    size_t name_len;
    uint64_t prefix;
    uint64_t second = 0;
    if (key_len <= 16 && buf_ + len_ - reinterpret_cast<const uint8_t*>(chars) >= 16) {
      // A name of up to 16 bytes in two words: its end at the first zero byte, its UTF-8 check
      // when no byte is ASCII, and its sort words, without a loop.
      uint64_t lo;
      uint64_t hi;
      std::memcpy(&lo, chars, 8);
      std::memcpy(&hi, chars + 8, 8);
      if constexpr (std::endian::native != std::endian::little) {
        lo = __builtin_bswap64(lo);
        hi = __builtin_bswap64(hi);
      }
#if defined(__SSE2__)
      // Bit i of each mask for byte i of the 16.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars));
      const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
      const unsigned in_key = zeros & ((1u << key_len) - 1);
      name_len = in_key != 0 ? static_cast<size_t>(__builtin_ctz(in_key)) : key_len;
      const bool high = (static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << name_len) - 1)) != 0;
#else
      const size_t hi_key = key_len > 8 ? key_len - 8 : 0;
      // Exact at the lowest zero byte of each word, which is all that is read of it.
      const uint64_t lo_zeros = (lo - kOnes) & ~lo & kHighs & low_bytes(key_len);
      const uint64_t hi_zeros = (hi - kOnes) & ~hi & kHighs & low_bytes(hi_key);
      if (lo_zeros != 0) {
        name_len = static_cast<size_t>(__builtin_ctzll(lo_zeros) / 8);
      } else if (hi_zeros != 0) {
        name_len = 8 + static_cast<size_t>(__builtin_ctzll(hi_zeros) / 8);
      } else {
        name_len = key_len;
      }
#endif
      lo &= low_bytes(name_len);
      hi &= low_bytes(name_len > 8 ? name_len - 8 : 0);
#if !defined(__SSE2__)
      const bool high = ((lo | hi) & kHighs) != 0;
#endif
      if (high && !is_valid_utf8(std::string_view(chars, name_len))) return false;
      prefix = __builtin_bswap64(lo);
      second = __builtin_bswap64(hi);
    } else {
      name_len = name_length(chars, key_len);
      if (!name_is_utf8(chars, name_len)) return false;
      prefix = name_prefix(chars, name_len);
      if (name_len > 8) second = name_prefix(chars + 8, name_len - 8);
    }
    if (!charge(1 + uint64_t{name_len})) return false;
    *m = Member{prefix, second, chars, static_cast<uint32_t>(name_len), order, item.val_ofs};
    return true;
  }

  template <bool kEmit>
  bool object(size_t ofs, uint32_t depth) {
    // Names are sorted before any value is written; the values are checked as they are written.
    // The walk's items are needed only until they are members, so they take no lasting room.
    size_t n = 0;
    items_.reserve(items_used_, 16);
    if (!collect(ofs, items_used_, &n)) return false;
    const size_t base = members_used_;
    Member* members = members_.reserve(base, n);
    const lite3_item* items = items_.data() + items_used_;
    if (n <= kRankedMax) {
      Member walked[kRankedMax];
      uint32_t longest = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!member_of(items[i], static_cast<uint32_t>(i), &walked[i])) return false;
        longest = std::max(longest, walked[i].name_len);
      }
      if (longest <= 8) {
        place_short_members(walked, n, members);
      } else {
        std::copy(walked, walked + n, members);
        sort_members(members, members + n);
      }
    } else {
      // Walked into the room after the sorted places, so that a remembered order can place them.
      members = members_.reserve(base, 2 * n);
      Member* const walked = members + n;
      uint64_t shape = n;
      for (size_t i = 0; i < n; ++i) {
        if (!member_of(items[i], static_cast<uint32_t>(i), &walked[i])) return false;
        shape = shape_step(shape, std::string_view(walked[i].name, walked[i].name_len));
      }
      place_members(shape, walked, n, members);
    }
    members_used_ = base + n;
    bool first = true;
    if constexpr (kEmit) sink_.put('{');
    for (size_t i = 0; i < n; ++i) {
      // Looked up afresh each time and not used past the value: writing it may move the records.
      const Member* m = members_.data() + base + i;
      const size_t value_ofs = m->value_ofs;
      if (i + 1 < n && same_name(*m, m[1])) {
        if (!value<false>(value_ofs, depth + 1)) return false;
        continue;
      }
      if constexpr (kEmit) put_member_name(sink_, *m, first);
      first = false;
      if (!item_value<kEmit>(value_ofs, depth + 1)) return false;
    }
    members_used_ = base;
    if constexpr (kEmit) sink_.put('}');
    return true;
  }

  // The string value at p.
  template <bool kEmit>
  [[gnu::always_inline]] bool string_value(const uint8_t* p) {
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

  // value() with the commonest values, strings, written in the caller's loop: value() is a
  // recursion that saves and restores registers around each call.
  template <bool kEmit>
  [[gnu::always_inline]] bool item_value(size_t v, uint32_t depth) {
    if (buf_[v] == LITE3_TYPE_STRING) return string_value<kEmit>(buf_ + v);
    return value<kEmit>(v, depth);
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
      case LITE3_TYPE_STRING:
        return string_value<kEmit>(p);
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
  JsonSink<Buffer> sink_;
  Scratch<Member>& members_;
  Scratch<lite3_item>& items_;
  size_t members_used_ = 0;
  size_t items_used_ = 0;
  Lite3JsonShape* shape_ = nullptr;
};

template <class Buffer>
bool write_into(std::span<const uint8_t> doc, size_t ofs, Buffer& out, Lite3JsonShape* shape) {
  ThreadRecords& records = thread_records();
  Scratch<Member>& members = records.members;
  Scratch<lite3_item>& items = records.items;
  bool ok;
  {
    Writer<Buffer> writer(doc, out, members, items);
    ok = writer.root(ofs, shape);
  }
  members.trim(kKeptRecords);
  items.trim(kKeptRecords);
  return ok;
}

}  // namespace

bool write_lite3_json(std::span<const uint8_t> doc, size_t ofs, std::string& out, Lite3JsonShape* shape) {
  return write_into(doc, ofs, out, shape);
}

bool write_lite3_json(std::span<const uint8_t> doc, size_t ofs, TextBuffer& out, Lite3JsonShape* shape) {
  return write_into(doc, ofs, out, shape);
}

}  // namespace qrl
