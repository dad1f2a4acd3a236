/*
 * Compiles filter expressions into a flat list of clauses, then tests those in order against a
 * lite3 document where it lies, by byte offset. Parser walks an expression with one cursor and
 * converts paths, literals and regular expressions up front, so a test never returns to the
 * expression's text. For a test, find_data locates the data object, resolve follows a clause's
 * path from there, read_scalar reads the value and holds applies the operator. Missing values and
 * damaged bytes stay apart as Look results, because a missing value can still satisfy a clause
 * while damage ends the test with an error.
 */
#include "msg/filter.h"

#include <cstdlib>

#include <regex.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "json/json_reader.h"
#include "msg/message_encode.h"
#include "lite3/bridge.h"
#include "lite3/lite3.h"

namespace qrl {

namespace {

enum class Op : uint8_t { Has, Eq, Ne, Lt, Le, Gt, Ge, Match };

// One move down a path: .items[-1] becomes a member step for items, then an element step with
// index -1. is_index decides which of the other fields count.
struct Step {
  bool is_index = false;
  std::string key;  // members; c_str() supplies the zero byte the lookup compares
  // Filled by member() while compiling, so a lookup does not hash the key again for each document.
  uint64_t hashed_key = 0;
  int64_t index = 0;  // elements; negative counts from the end
};

// is_int tells which of i and d holds the value; the other one is not to be read.
struct Number {
  bool is_int = false;
  int64_t i = 0;
  double d = 0;
};

// A literal, or a scalar read from a document (strings then borrow the document's bytes).
struct Scalar {
  uint8_t type = LITE3_TYPE_NULL;  // lite3 type codes; objects and arrays carry nothing else
  bool b = false;
  Number n;
  std::string_view s;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Not copyable, because value.s may point into this object's own text and re owns memory that
// regfree releases. The filter holds clauses through unique_ptr, so a growing list moves pointers
// and leaves each clause, and the view inside it, in place.
struct Filter::Clause {
  std::vector<Step> path;
  Op op = Op::Has;
  Scalar value;
  std::string text;  // the literal string's own storage (value.s points here)
  std::optional<regex_t> re;

  Clause() = default;
  Clause(const Clause&) = delete;
  Clause& operator=(const Clause&) = delete;
  ~Clause() {
    // re is set only when regcomp succeeded, so this frees a compiled expression exactly once.
    if (re) regfree(&*re);
  }
};

namespace {

// A recursive descent parser over one expression. The take functions move pos_ only when they
// succeed, so alternatives can be tried one after another from the same place.
class Parser {
 public:
  explicit Parser(std::string_view expr) : s_(expr) {}

  // Appends to the caller's list, so several expressions simply add up to one conjunction. A
  // clause is appended only after it parsed whole; on an error the earlier ones stay in `out`, and
  // compile drops them with its unfinished filter.
  Status parse(std::vector<std::unique_ptr<Filter::Clause>>& out) {
    for (;;) {
      auto clause = std::make_unique<Filter::Clause>();
      QRLN_TRY(parse_clause(*clause));
      out.push_back(std::move(clause));
      skip_space();
      if (pos_ == s_.size()) return ok_status();
      if (!take_word("and")) return fail("'and' or the end of the expression");
    }
  }

 private:
  // Reports at pos_. For `.a = 1` the cursor stands at offset 3, so the text says byte 4 and found
  // '=', while the error's offset is 3.
  Error fail(std::string_view expected, std::string_view hint = {}) const {
    std::string m = "expected " + std::string(expected) + " at byte " + std::to_string(pos_ + 1) +
                    " of '" + std::string(s_) + "'";
    m += pos_ < s_.size() ? ", found '" + std::string(1, s_[pos_]) + "'" : ", found its end";
    if (!hint.empty()) m += " (" + std::string(hint) + ")";
    return make_error(ErrorKind::Usage, m).with_offset(pos_);
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // A keyword, not the start of a longer name.
  bool take_word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    // Without this look at the next character, `nullable` would be read as null followed by stray
    // text.
    if (pos_ + w.size() < s_.size() && is_ident(s_[pos_ + w.size()])) return false;
    pos_ += w.size();
    return true;
  }

  Status parse_clause(Filter::Clause& c) {
    skip_space();
    if (take_word("has")) {
      skip_space();
      if (!take('(')) return fail("'(' after has");
      skip_space();
      QRLN_TRY(parse_path(c.path));
      skip_space();
      if (!take(')')) return fail("')' closing has(");
      c.op = Op::Has;
      return ok_status();
    }
    QRLN_TRY(parse_path(c.path));
    skip_space();
    QRLN_TRY(parse_op(c.op));
    skip_space();
    QRLN_TRY(parse_value(c));
    if (c.op == Op::Match) {
      if (c.value.type != LITE3_TYPE_STRING) return fail_at(value_at_, "a string holding a regular expression after ~");
      // The C library's compiler copies a repeated part once per repetition, so nested or
      // stacked repetitions ("a++++...", "(a{999}){999}") grow its memory without bound: refuse
      // expressions whose repetitions multiply past a small bound.
      // A repetition of a repetition ("a*+", "a{2}*") is undefined in the standard's syntax
      // and makes the compiler's closure walk deep: refused too.
      double copies = 1;
      // True while the previous character ended a repetition, so that a second one directly behind
      // it is noticed.
      bool after_repetition = false;
      for (size_t i = 0; i < c.text.size(); ++i) {
        const char ch = c.text[i];
        // An escaped character is skipped together with its backslash: in `a\*+` the star is a
        // literal, and the plus is its first repetition.
        if (ch == '\\') { ++i; after_repetition = false; continue; }
        const bool repetition = ch == '*' || ch == '+' || ch == '?' || ch == '{';
        if (repetition && after_repetition) {
          return fail_at(value_at_, "a regular expression without a repetition of a repetition after ~");
        }
        // A closing brace with an opening one before it ends a repetition as well, which is how
        // `a{2}*` is refused at its star.
        after_repetition = repetition || (ch == '}' && c.text.rfind('{', i) != std::string::npos);
        if (ch == '*' || ch == '+' || ch == '?') copies *= 2;
        if (ch == '{') {
          // The factor is one plus both bounds: `{2,5}` gives 1 + 2 + 5 = 8. `(a{999}){999}`
          // reaches 1000 * 1000, far over the limit below.
          const size_t comma = c.text.find_first_of(",}", i);
          copies *= 1 + std::strtod(c.text.c_str() + i + 1, nullptr) +
                    (comma == std::string::npos ? 0 : std::strtod(c.text.c_str() + comma + 1, nullptr));
        }
      }
      // Twelve factors of 2 make 4096 and still pass; a thirteenth does not. Written as a negation
      // so that a NaN, which strtod can return, is refused too.
      if (!(copies <= 4096)) return fail_at(value_at_, "a regular expression with fewer nested repetitions after ~");
      c.re.emplace();
      const int rc = regcomp(&*c.re, c.text.c_str(), REG_EXTENDED | REG_NOSUB);
      if (rc != 0) {
        char why[128];
        regerror(rc, &*c.re, why, sizeof why);
        // regerror has to see the structure first. The reset then keeps the destructor from
        // calling regfree on an expression that never compiled.
        c.re.reset();
        return fail_at(value_at_, "a POSIX extended regular expression", why);
      }
    }
    return ok_status();
  }

  // Moves the cursor back first, for errors noticed only after the offending token was consumed.
  Error fail_at(size_t at, std::string_view expected, std::string_view hint = {}) {
    pos_ = at;
    return fail(expected, hint);
  }

  Status parse_path(std::vector<Step>& path) {
    if (!take('.')) return fail("a path such as .level or .user.id");
    if (peek('.')) return fail("a member name after '.'");
    // "." alone is the data itself; a name, a quoted name or a bracket may follow at once.
    bool need_segment = false;
    // Each round reads at most one segment. `.a[0].b` gives member a, sees the bracket and goes
    // round for element 0, then takes the dot and must find b. A lone `.` matches no branch and
    // leaves the path empty, which resolve answers with the data object itself.
    for (;;) {
      if (peek('[')) {
        QRLN_TRY(parse_bracket(path));
      } else if (pos_ < s_.size() && is_ident_start(s_[pos_])) {
        const size_t from = pos_;
        while (pos_ < s_.size() && is_ident(s_[pos_])) ++pos_;
        path.push_back(member(std::string(s_.substr(from, pos_ - from))));
      } else if (peek('"')) {
        std::string key;
        QRLN_TRY(parse_string(key));
        path.push_back(member(std::move(key)));
      } else if (need_segment) {
        return fail("a member name after '.'");
      }
      if (!take('.')) {
        if (peek('[')) { need_segment = false; continue; }
        return ok_status();
      }
      need_segment = true;
    }
  }

  static Step member(std::string key) {
    Step step;
    // The hash is taken before the move, which leaves `key` without dependable contents.
    step.hashed_key = lite3_hashed_key(key.data(), key.size());
    step.key = std::move(key);
    return step;
  }

  Status parse_bracket(std::vector<Step>& path) {
    take('[');
    skip_space();
    if (peek('"')) {
      std::string key;
      QRLN_TRY(parse_string(key));
      path.push_back(member(std::move(key)));
    } else {
      const size_t from = pos_;
      bool negative = take('-');
      uint64_t n = 0;
      size_t digits = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        n = n * 10 + static_cast<uint64_t>(s_[pos_] - '0');
        // Ten digits reach at most 9999999999, so neither n nor its negated signed form can
        // overflow. Indexes above the 32-bit range still compile; resolve reports them as missing.
        if (++digits > 10) return fail_at(from, "an array index of at most 10 digits");
        ++pos_;
      }
      if (digits == 0) return fail("an array index or a quoted member name inside [ ]");
      Step step;
      step.is_index = true;
      step.index = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
      path.push_back(std::move(step));
    }
    skip_space();
    if (!take(']')) return fail("']'");
    return ok_status();
  }

  // A JSON string token, escapes read by the library's JSON reader.
  Status parse_string(std::string& out) {
    // The caller has seen the opening quote. The scan only finds the closing one, stepping over a
    // backslash and the character after it, and leaves the escapes to read_json.
    const size_t from = pos_;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    // A backslash as the last character carries pos_ one past the end, hence >=. fail_at restores
    // the cursor before the message indexes the text.
    if (pos_ >= s_.size()) return fail_at(from, "a string closed by '\"'");
    ++pos_;
    Result<JsonValue> v = read_json(s_.substr(from, pos_ - from));
    if (!v.ok() || !v->is_string()) return fail_at(from, "a valid JSON string");
    out = v->as_string();
    return ok_status();
  }

  Status parse_op(Op& op) {
    // The first match wins, so the two-character operators stand before their prefixes: with `<`
    // ahead of `<=`, the `=` would be left over for parse_value.
    static constexpr struct {
      const char* text;
      Op op;
    } kOps[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<=", Op::Le}, {">=", Op::Ge},
                {"<", Op::Lt},  {">", Op::Gt},  {"~", Op::Match}};
    for (const auto& o : kOps) {
      const size_t n = std::strlen(o.text);
      if (s_.substr(pos_, n) == o.text) {
        pos_ += n;
        op = o.op;
        return ok_status();
      }
    }
    return fail("an operator: ==, !=, <, <=, >, >= or ~",
                peek('=') ? "a single = does not compare: write ==" : "");
  }

  Status parse_value(Filter::Clause& c) {
    // Kept for parse_clause, which judges a regular expression when the cursor is already behind
    // it.
    value_at_ = pos_;
    Scalar& v = c.value;
    if (peek('"')) {
      QRLN_TRY(parse_string(c.text));
      v.type = LITE3_TYPE_STRING;
      // A view of c.text, so c.text must not change once this is set.
      v.s = c.text;
      return ok_status();
    }
    if (take_word("null")) { v.type = LITE3_TYPE_NULL; return ok_status(); }
    if (take_word("true")) { v.type = LITE3_TYPE_BOOL; v.b = true; return ok_status(); }
    if (take_word("false")) { v.type = LITE3_TYPE_BOOL; v.b = false; return ok_status(); }
    const size_t from = pos_;
    if (peek('-') || (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')) {
      while (pos_ < s_.size() && is_number_char(s_[pos_])) ++pos_;
    }
    if (pos_ == from) {
      return fail("a value: a JSON string, number, true, false or null",
                  peek('[') || peek('{') ? "arrays and objects are not compared"
                  : pos_ < s_.size() && is_ident_start(s_[pos_]) ? "put text in double quotes"
                                                                 : "");
    }
    // The run above takes any mix of number characters, such as `1-2`; the JSON reader decides
    // whether it really is a number.
    Result<JsonValue> n = read_json(s_.substr(from, pos_ - from));
    if (!n.ok() || !n->is_number()) return fail_at(from, "a JSON number");
    v.type = LITE3_TYPE_I64;
    // As stored: integers beyond the signed 64-bit range are kept as floats.
    if (n->kind() == JsonValue::Kind::U64 && n->as_u64() <= static_cast<uint64_t>(INT64_MAX)) {
      v.n = {true, static_cast<int64_t>(n->as_u64()), 0};
    } else if (n->kind() == JsonValue::Kind::I64) {
      v.n = {true, n->as_i64(), 0};
    } else {
      v.type = LITE3_TYPE_F64;
      v.n = {false, 0, n->kind() == JsonValue::Kind::U64 ? static_cast<double>(n->as_u64()) : n->as_f64()};
    }
    return ok_status();
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t value_at_ = 0;
};

// ---- evaluation ----

enum class Look : uint8_t { Found, Missing, Damaged };

// memcpy, because the size field may lie at any address and a direct 32-bit load needs alignment.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // lite3 is little-endian, as are the machines we build for
}

// The container at `ofs` as `type`, or why not.
Look container(const uint8_t* buf, size_t len, size_t ofs, uint8_t type) {
  // A value of another type counts as missing, not as damage: `.a.b` on data where a is a number
  // reads as null.
  if (ofs >= len || buf[ofs] != type) return Look::Missing;
  return lite3_check_read(len, ofs, buf, type) == 0 ? Look::Found : Look::Damaged;
}

// For an array, the callers pass a null key and the element's index in place of the hash. `out` is
// written only on success.
Look lookup(const uint8_t* buf, size_t len, size_t ofs, const char* key, uint64_t hashed,
            size_t* out) {
  const uint8_t* p = nullptr;
  if (lite3_get_impl(buf, len, ofs, key, hashed, &p) != 0) {
    return errno == ENOENT ? Look::Missing : Look::Damaged;
  }
  *out = static_cast<size_t>(p - buf);
  return Look::Found;
}

// The offset of the value the path leads to from the container at `ofs`.
Look resolve(const uint8_t* buf, size_t len, size_t ofs, const std::vector<Step>& path,
             size_t* out) {
  // Each container is checked before it is searched, and ofs then becomes the offset of the value
  // found, where the next step starts.
  for (const Step& step : path) {
    Look c = container(buf, len, ofs, step.is_index ? LITE3_TYPE_ARRAY : LITE3_TYPE_OBJECT);
    if (c != Look::Found) return c;
    if (!step.is_index) {
      // Passing &ofs is fine although ofs is also the start: lookup has its own copy of the start.
      c = lookup(buf, len, ofs, step.key.c_str(), step.hashed_key, &ofs);
    } else {
      int64_t index = step.index;
      if (index < 0) {
        uint32_t count = 0;
        if (quorlane_lite3_count(buf, len, ofs, &count) != 0) return Look::Damaged;
        // With 3 elements, -1 becomes 2 and -3 becomes 0, while -4 stays negative and is missing.
        index += count;
        if (index < 0) return Look::Missing;
      }
      if (index > static_cast<int64_t>(UINT32_MAX)) return Look::Missing;
      c = lookup(buf, len, ofs, nullptr, static_cast<uint64_t>(index), &ofs);
    }
    if (c != Look::Found) return c;
  }
  *out = ofs;
  return Look::Found;
}

// Reads the value at `v` afresh, checked against the length: the bytes may be a pool frame that
// an appender overwrites meanwhile, so nothing an earlier check saw is trusted.
bool read_scalar(const uint8_t* buf, size_t len, size_t v, Scalar* out) {
  if (v >= len) return false;
  out->type = buf[v];
  // The type byte is at v and its payload starts at v + 1; `left` is what the buffer holds from
  // there, and v < len keeps it from wrapping.
  const size_t left = len - v - 1;
  const uint8_t* p = buf + v + 1;
  switch (out->type) {
    case LITE3_TYPE_NULL:
    case LITE3_TYPE_OBJECT:
    case LITE3_TYPE_ARRAY:
      // No payload is read: containers keep only their type, which is enough for has() and for
      // comparing unequal to a literal.
      return true;
    case LITE3_TYPE_BOOL:
      if (left < 1) return false;
      out->b = p[0] != 0;
      return true;
    case LITE3_TYPE_I64:
      if (left < 8) return false;
      out->n.is_int = true;
      std::memcpy(&out->n.i, p, 8);
      return true;
    case LITE3_TYPE_F64:
      if (left < 8) return false;
      out->n.is_int = false;
      std::memcpy(&out->n.d, p, 8);
      return true;
    case LITE3_TYPE_BYTES:
    case LITE3_TYPE_STRING: {
      if (left < 4) return false;
      const uint32_t size = load_u32(p);
      // left is at least 4 here, so the subtraction cannot wrap, and comparing this way avoids
      // adding to a size read from the document.
      if (size > left - 4) return false;
      // A string's size counts its zero byte.
      const uint32_t n = out->type == LITE3_TYPE_STRING && size > 0 ? size - 1 : size;
      // Borrowed, so the buffer must outlive the Scalar. A stored size of 6 for hello gives a view
      // of 5 bytes.
      out->s = std::string_view(reinterpret_cast<const char*>(p + 4), n);
      return true;
    }
    default:
      return false;
  }
}

bool is_number(const Scalar& v) { return v.type == LITE3_TYPE_I64 || v.type == LITE3_TYPE_F64; }

// -1, 0 or 1; 2 when unordered (a NaN). Mixed forms compare in long double, exact for every
// 64-bit integer.
int compare_numbers(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  const long double x = a.is_int ? static_cast<long double>(a.i) : a.d;
  const long double y = b.is_int ? static_cast<long double>(b.i) : b.d;
  if (x < y) return -1;
  if (x > y) return 1;
  // A NaN fails all three comparisons and ends as 2, which equal takes as different and the
  // orderings never accept.
  return x == y ? 0 : 2;
}

int compare_strings(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Numbers are handled before the type check, since 2 and 2.0 carry different type codes yet are
// equal.
bool equal(const Scalar& a, const Scalar& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a.n, b.n) == 0;
  if (a.type != b.type) return false;
  switch (a.type) {
    case LITE3_TYPE_NULL: return true;
    case LITE3_TYPE_BOOL: return a.b == b.b;
    case LITE3_TYPE_STRING: return a.s == b.s;
    default: return false;  // literals are never containers or bytes
  }
}

bool search(const regex_t& re, std::string_view text) {
  // Bounded by the length, not by the stored zero byte, which a writer may have moved.
  regmatch_t range[1];
  // With REG_STARTEND, regexec takes the range to search from this entry as input.
  range[0].rm_so = 0;
  range[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(&re, text.data(), 1, range, REG_STARTEND) == 0;
}

// `!=` is the plain negation of equal, so it also holds across types and for a missing value. The
// orderings first need two numbers or two strings and are false otherwise.
bool holds(const Filter::Clause& c, const Scalar& got) {
  switch (c.op) {
    case Op::Has: return true;
    case Op::Eq: return equal(got, c.value);
    case Op::Ne: return !equal(got, c.value);
    case Op::Match: return got.type == LITE3_TYPE_STRING && search(*c.re, got.s);
    default: break;
  }
  int order;
  if (is_number(got) && is_number(c.value)) {
    order = compare_numbers(got.n, c.value.n);
  } else if (got.type == LITE3_TYPE_STRING && c.value.type == LITE3_TYPE_STRING) {
    order = compare_strings(got.s, c.value.s);
  } else {
    return false;
  }
  // An order of 2, the unordered case, matches none of these.
  switch (c.op) {
    case Op::Lt: return order == -1;
    case Op::Le: return order == -1 || order == 0;
    case Op::Gt: return order == 1;
    case Op::Ge: return order == 1 || order == 0;
    default: return false;
  }
}

Error damaged() { return make_error(ErrorKind::Corrupt, "damaged message document"); }

// Hashed once at start-up; the length 4 leaves out the literal's zero byte.
const uint64_t kDataKey = lite3_hashed_key("data", 4);

// The offset of the document's data object.
Look find_data(const uint8_t* buf, size_t len, size_t* out) {
  // The size test comes first, so a buffer shorter than one node is turned away before its root is
  // looked at.
  if (len < LITE3_NODE_SIZE || container(buf, len, 0, LITE3_TYPE_OBJECT) != Look::Found) {
    return Look::Damaged;
  }
  size_t v = 0;
  const Look l = lookup(buf, len, 0, "data", kDataKey, &v);
  // Unlike a clause's path, a missing data object is no ordinary answer here, so it is folded into
  // Damaged and each caller picks its own error.
  if (l != Look::Found) return Look::Damaged;
  if (container(buf, len, v, LITE3_TYPE_OBJECT) != Look::Found) return Look::Damaged;
  *out = v;
  return Look::Found;
}

// Stops at the first clause that does not hold, so damage that only a later clause would meet goes
// unreported.
Result<bool> evaluate(const std::vector<std::unique_ptr<Filter::Clause>>& clauses,
                      const uint8_t* buf, size_t len, size_t data) {
  for (const auto& c : clauses) {
    size_t v = 0;
    Scalar got;  // null: a path that leads nowhere
    switch (resolve(buf, len, data, c->path, &v)) {
      case Look::Damaged:
        return damaged();
      case Look::Missing:
        // has() is settled here, since holds returns true for it. Other operators go on with `got`
        // still null, so `.x == null` holds without x and `.x < 5` does not.
        if (c->op == Op::Has) return false;
        break;
      case Look::Found:
        if (!read_scalar(buf, len, v, &got)) return damaged();
        break;
    }
    if (!holds(*c, got)) return false;
  }
  return true;
}

}  // namespace

// Defined here, where Clause is complete: destroying the unique_ptr elements needs its full
// definition, which the header does not give.
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

Result<Filter> Filter::compile(std::span<const std::string_view> expressions) {
  Filter f;
  // The first bad expression ends the compilation, and its error is returned in place of a filter.
  for (std::string_view e : expressions) QRLN_TRY(Parser(e).parse(f.clauses_));
  return f;
}

Result<bool> Filter::matches_document(std::span<const uint8_t> document) const {
  if (clauses_.empty()) return true;
  size_t data = 0;
  if (find_data(document.data(), document.size(), &data) != Look::Found) return damaged();
  return evaluate(clauses_, document.data(), document.size(), data);
}

Result<bool> Filter::matches_message_json(std::string_view text) const {
  if (clauses_.empty()) return true;
  // The append's own conversion, with its limits on the buffer.
  Result<std::vector<uint8_t>> doc = json_text_to_lite3(text, quorlane_lite3_json_dec);
  // Bad text is the caller's mistake, so both failures here are Usage, where a stored document
  // would be Corrupt.
  if (!doc.ok()) return make_error(ErrorKind::Usage, "invalid json");
  size_t data = 0;
  if (find_data(doc->data(), doc->size(), &data) != Look::Found) {
    return make_error(ErrorKind::Usage, "not a message: no data object");
  }
  // `doc` owns the converted bytes and lives until evaluate has returned, as the strings it
  // borrows require.
  return evaluate(clauses_, doc->data(), doc->size(), data);
}

}  // namespace qrl
