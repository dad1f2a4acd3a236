#include "json/json_canonical.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/json_number_text.h"
#include "json/json_string_scan.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/member_order.h"
#include "json/utf8.h"
#include "json/word_bits.h"

namespace qrl {

namespace {

// Deep enough for real data, far enough from the reader's limit that nesting is never the
// reason for a failure here.
constexpr size_t kSimpleMaxDepth = 100;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A member written to the output: its name (in the text) and where its text lies.
struct Member {
  std::string_view name;
  size_t begin;
  size_t end;
};

constexpr size_t kKeptText = 1u << 21;
constexpr size_t kKeptMembers = 1u << 16;

// Kept by each thread between texts, so that a text allocates nothing but its output.
struct CanonicalScratch {
  std::vector<Member> members;
  std::string sorted;
  std::vector<Member> placed;    // members of one object in name order
  std::vector<uint32_t> index;  // their places in the text while they are sorted
};

class Canonical {
 public:
  Canonical(const char* end, std::string& out, CanonicalScratch& scratch)
      : scratch_(scratch), members_(scratch.members), sorted_(scratch.sorted), end_(end), out_(out) {}

  // nullptr whenever the text is not simple (or not valid).
  const char* value(const char* p, size_t depth) {
    if (p == end_) return nullptr;
    switch (*p) {
      case '"': {
        const char* q = string_end(p + 1);
        if (q != nullptr) out_.append(p, static_cast<size_t>(q - p));
        return q;
      }
      case '{':
        return object(p + 1, depth);
      case '[':
        return array(p + 1, depth);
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

  const char* skip_ws(const char* p) const {
    while (p < end_ && is_ws(*p)) ++p;
    return p;
  }

 private:
  const char* literal(const char* p, const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
    out_.append(word, n);
    return p + n;
  }

  // Just past the closing quote of a string without escapes or control characters and of
  // valid UTF-8, whose writer's text is therefore the text itself; p is past the opening one.
  const char* string_end(const char* p) const {
    return scan_json_string(p, end_, [](const char*) -> const char* { return nullptr; });
  }

  const char* number(const char* p) {
    const char* const start = p;
    const JsonNumberText shape = scan_json_number(p, end_);
    if (shape.end == nullptr) return nullptr;
    const char* const digits = shape.digits;
    p = shape.end;
    if (shape.integral) {
      // Up to 18 digits fit both integer kinds exactly and are written back unchanged; -0
      // is read as a double.
      if (shape.int_len > 18 || (shape.negative && shape.int_len == 1 && *digits == '0')) return nullptr;
      out_.append(start, static_cast<size_t>(p - start));
      return p;
    }
    // Both the reader and from_chars give the nearest double; only the edges (overflow,
    // rounding to zero or below the normal range) are left to the reader.
    double d = 0;
    const auto r = std::from_chars(start, p, d);
    if (r.ec != std::errc() || r.ptr != p) return nullptr;
    if (d == 0 ? !all_zero(digits, p) : !std::isnormal(d)) return nullptr;
    char* room = grow(kJsonF64TextMax);
    const size_t n = format_json_f64(d, room);
    out_.resize(out_.size() - kJsonF64TextMax + n);
    return p;
  }

  // Whether the digits of a number (up to its exponent) are all zero.
  static bool all_zero(const char* p, const char* end) {
    for (; p < end && (*p | 0x20) != 'e'; ++p) {
      if (*p != '0' && *p != '.') return false;
    }
    return true;
  }

  char* grow(size_t n) {
    const size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }

  const char* array(const char* p, size_t depth) {
    if (depth >= kSimpleMaxDepth) return nullptr;
    out_.push_back('[');
    p = skip_ws(p);
    if (p < end_ && *p == ']') {
      out_.push_back(']');
      return p + 1;
    }
    for (;;) {
      p = value(p, depth + 1);
      if (p == nullptr) return nullptr;
      p = skip_ws(p);
      if (p == end_) return nullptr;
      if (*p == ']') break;
      if (*p != ',') return nullptr;
      out_.push_back(',');
      p = skip_ws(p + 1);
    }
    out_.push_back(']');
    return p + 1;
  }

  const char* object(const char* p, size_t depth) {
    if (depth >= kSimpleMaxDepth) return nullptr;
    out_.push_back('{');
    const size_t body = out_.size();
    p = skip_ws(p);
    if (p < end_ && *p == '}') {
      out_.push_back('}');
      return p + 1;
    }
    // This object's members follow those of the objects it is nested in; the nested ones
    // are done, and their entries gone, before the next member of this one starts.
    const size_t base = members_.size();
    bool ascending = true;
    for (;;) {
      if (p == end_ || *p != '"') return nullptr;
      const char* const name_end = string_end(p + 1);
      if (name_end == nullptr) return nullptr;
      const std::string_view name(p + 1, static_cast<size_t>(name_end - 1 - (p + 1)));
      if (ascending && members_.size() > base) ascending = json_name_less(members_.back().name, name);
      const size_t begin = out_.size();
      out_.append(p, static_cast<size_t>(name_end - p));
      p = skip_ws(name_end);
      if (p == end_ || *p != ':') return nullptr;
      out_.push_back(':');
      p = value(skip_ws(p + 1), depth + 1);
      if (p == nullptr) return nullptr;
      members_.push_back({name, begin, out_.size()});
      p = skip_ws(p);
      if (p == end_) return nullptr;
      if (*p == '}') break;
      if (*p != ',') return nullptr;
      out_.push_back(',');
      p = skip_ws(p + 1);
    }
    if (!ascending) reorder(base, body);
    members_.resize(base);
    out_.push_back('}');
    return p + 1;
  }

  // Rewrites the members written from `body` on in name order, keeping the last of equal
  // names, as the reader orders and keeps them.
  void reorder(size_t base, size_t body) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const size_t n = members_.size() - base;
    auto less = [](const Member& a, const Member& b) { return json_name_less(a.name, b.name); };
    if (n >= MemberOrderCache::kMinMembers) {
      place_members(base, n, less);
    } else {
      for (auto it = first + 1; it < members_.end(); ++it) {
        const Member m = *it;
        auto j = it;
        for (; j > first && less(m, j[-1]); --j) *j = j[-1];
        *j = m;
      }
    }
    std::string& sorted = sorted_;
    sorted.clear();
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && it[1].name == it->name) continue;  // a later one wins
      if (!sorted.empty()) sorted.push_back(',');
      sorted.append(out_, it->begin, it->end - it->begin);
    }
    if (sorted.size() == out_.size() - body) {
      std::memcpy(out_.data() + body, sorted.data(), sorted.size());
    } else {
      out_.replace(body, out_.size() - body, sorted);
    }
  }

  // Puts the n members from `base` in the stable name order: the one remembered for their shape
  // when it checks out (each name above the one before, or equal and met later: only the stable
  // order passes), else sorted, and the order then remembered.
  template <class Less>
  void place_members(size_t base, size_t n, Less less) {
    Member* const walked = members_.data() + base;
    uint64_t shape = n;
    for (size_t i = 0; i < n; ++i) shape = shape_step(shape, walked[i].name);
    MemberOrderCache& cache = MemberOrderCache::of_thread();
    const uint32_t* order = cache.find(shape, n);
    if (order != nullptr) {
      for (size_t i = 1; i < n; ++i) {
        const Member& a = walked[order[i - 1]];
        const Member& b = walked[order[i]];
        if (!less(a, b) && (less(b, a) || order[i - 1] > order[i])) {
          order = nullptr;
          break;
        }
      }
    }
    if (order == nullptr) {
      std::vector<uint32_t>& index = scratch_.index;
      index.resize(n);
      for (size_t i = 0; i < n; ++i) index[i] = static_cast<uint32_t>(i);
      std::stable_sort(index.begin(), index.end(),
                       [walked, less](uint32_t a, uint32_t b) { return less(walked[a], walked[b]); });
      if (uint32_t* kept = cache.remember(shape, n)) std::copy(index.begin(), index.end(), kept);
      order = index.data();
    }
    std::vector<Member>& placed = scratch_.placed;
    placed.resize(n);
    for (size_t k = 0; k < n; ++k) placed[k] = walked[order[k]];
    std::copy(placed.begin(), placed.end(), walked);
  }

  CanonicalScratch& scratch_;
  std::vector<Member>& members_;
  std::string& sorted_;
  const char* const end_;
  std::string& out_;
};

}  // namespace

bool write_simple_json_canonical(std::string_view text, std::string& out) {
  const size_t start = out.size();
  const char* const end = text.data() + text.size();
  thread_local CanonicalScratch scratch;
  Canonical c(end, out, scratch);
  const char* p = c.value(c.skip_ws(text.data()), 0);
  const bool simple = p != nullptr && c.skip_ws(p) == end;
  // A failure leaves the entries of the objects it was in.
  scratch.members.clear();
  // Kept for texts up to about 1 MiB, whose appends would otherwise grow fresh (faulting) pages
  // each time; larger ones give their room back.
  if (scratch.sorted.capacity() > kKeptText) std::string().swap(scratch.sorted);
  if (scratch.members.capacity() > kKeptMembers) std::vector<Member>().swap(scratch.members);
  if (scratch.placed.capacity() > kKeptMembers) std::vector<Member>().swap(scratch.placed);
  if (scratch.index.capacity() > kKeptMembers) std::vector<uint32_t>().swap(scratch.index);
  if (!simple) out.resize(start);
  return simple;
}

}  // namespace qrl
