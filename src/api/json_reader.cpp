#include "api/json_reader.h"

#include <yyjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorlane {

namespace {

// yyjson checks the grammar and reads the numbers that fit a u64, an i64 or a finite double;
// the others come back as their raw text for us to judge. In-situ reading keeps those texts
// inside our copy of the input, which gives the byte position of a number we refuse.
constexpr yyjson_read_flag kReadFlags = YYJSON_READ_BIGNUM_AS_RAW | YYJSON_READ_INSITU;

// Texts up to this size are read in a per-thread scratch area instead of fresh allocations.
constexpr size_t kScratchTextMax = 16 * 1024;

struct ReadFailure {
  std::string what;
  size_t position = 0;
};

// One member of an object as yyjson holds it, for ordering before anything is copied.
struct RawMember {
  const char* name;
  size_t len;
  yyjson_val* value;
};

// Names are short: a plain loop beats a call to memcmp.
bool name_less(const RawMember& a, const RawMember& b) {
  const size_t n = a.len < b.len ? a.len : b.len;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a.name[i]);
    const auto y = static_cast<unsigned char>(b.name[i]);
    if (x != y) return x < y;
  }
  return a.len < b.len;
}

bool name_equal(const RawMember& a, const RawMember& b) {
  if (a.len != b.len) return false;
  for (size_t i = 0; i < a.len; ++i) {
    if (a.name[i] != b.name[i]) return false;
  }
  return true;
}

class Converter {
 public:
  Converter(const char* base, std::vector<RawMember>& stack) : base_(base), stack_(stack) {}

  // Fills `out` (null on entry) in place, so that no value is moved after it is built.
  bool convert(yyjson_val* v, size_t depth, JsonValue& out) {
    switch (yyjson_get_type(v)) {
      case YYJSON_TYPE_NULL:
        return true;
      case YYJSON_TYPE_BOOL:
        out = JsonValue(yyjson_get_bool(v));
        return true;
      case YYJSON_TYPE_NUM:
        switch (yyjson_get_subtype(v)) {
          case YYJSON_SUBTYPE_UINT:
            out = JsonValue(yyjson_get_uint(v));
            return true;
          case YYJSON_SUBTYPE_SINT:
            // Only negative texts give a signed integer, so a zero here was "-0": a float.
            if (yyjson_get_sint(v) == 0) {
              out = JsonValue(-0.0);
            } else {
              out = JsonValue(yyjson_get_sint(v));
            }
            return true;
          default:
            out = JsonValue(yyjson_get_real(v));
            return true;
        }
      case YYJSON_TYPE_RAW:
        return big_number(yyjson_get_raw(v), yyjson_get_len(v), out);
      case YYJSON_TYPE_STR:
        out.make_string().assign(yyjson_get_str(v), yyjson_get_len(v));
        return true;
      case YYJSON_TYPE_ARR: {
        if (depth == kJsonMaxDepth) return too_deep();
        JsonArray& arr = out.make_array();
        arr.resize(yyjson_arr_size(v));
        yyjson_arr_iter it = yyjson_arr_iter_with(v);
        size_t i = 0;
        while (yyjson_val* e = yyjson_arr_iter_next(&it)) {
          if (!convert(e, depth + 1, arr[i++])) return false;
        }
        return true;
      }
      case YYJSON_TYPE_OBJ:
        if (depth == kJsonMaxDepth) return too_deep();
        return object(v, depth, out.make_object());
      default:
        return fail("unexpected value", 0);
    }
  }

  ReadFailure& failure() { return failure_; }
  bool depth_exceeded() const { return depth_exceeded_; }

 private:
  // Orders the members by name (stable, so the later of equal names stays last), keeps the
  // last of each name and builds the object in that order.
  bool object(yyjson_val* v, size_t depth, JsonObject& obj) {
    // Members of all open objects share one stack; indices stay valid as it grows.
    const size_t base = stack_.size();
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    while (yyjson_val* key = yyjson_obj_iter_next(&it)) {
      stack_.push_back({yyjson_get_str(key), yyjson_get_len(key), yyjson_obj_iter_get_val(key)});
    }
    RawMember* first = stack_.data() + base;
    RawMember* last = stack_.data() + stack_.size();
    const size_t n = static_cast<size_t>(last - first);
    if (!std::is_sorted(first, last, name_less)) {
      if (n <= 16) {
        for (size_t i = 1; i < n; ++i) {
          const RawMember m = first[i];
          size_t j = i;
          for (; j > 0 && name_less(m, first[j - 1]); --j) first[j] = first[j - 1];
          first[j] = m;
        }
      } else {
        std::stable_sort(first, last, name_less);
      }
    }
    obj.reserve(n);
    bool ok = true;
    for (size_t i = base; ok && i < stack_.size(); ++i) {
      const RawMember m = stack_[i];
      if (i + 1 < stack_.size() && name_equal(m, stack_[i + 1])) continue;
      ok = convert(m.value, depth + 1, obj.member(std::string(m.name, m.len)));
    }
    stack_.resize(base);
    return ok;
  }

  // A number beyond u64, i64 or the finite doubles, as the grammar allows it:
  // -?int(.frac)?([eE][+-]?digits)?. Integers become the nearest double; overflow is refused.
  bool big_number(const char* text, size_t len, JsonValue& out) {
    const bool negative = text[0] == '-';
    const char* const end = text + len;
    double d = 0;
    const auto r = std::from_chars(text, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(text + (negative ? 1 : 0), end)) {
        return fail("number out of range", text - base_);
      }
      d = negative ? -0.0 : 0.0;  // underflow reads as the nearest value
    } else if (r.ec != std::errc() || r.ptr != end) {
      return fail("invalid number", text - base_);
    }
    out = JsonValue(d);
    return true;
  }

  // Whether the decimal number in [digits, end) (no sign) is at least 1, judged from its
  // leading digits and exponent; only called for values beyond the double range.
  static bool magnitude_at_least_one(const char* p, const char* end) {
    int64_t lead = 0;  // position of the first non-zero digit relative to the point
    bool seen = false;
    int64_t int_digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++int_digits) {
      if (!seen && *p != '0') {
        seen = true;
        lead = int_digits;
      }
    }
    if (p < end && *p == '.') {
      ++p;
      for (int64_t i = 0; p < end && *p >= '0' && *p <= '9'; ++p, ++i) {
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

  bool too_deep() {
    depth_exceeded_ = true;
    return fail("nesting too deep", 0);
  }

  bool fail(const char* what, std::ptrdiff_t position) {
    failure_.what = what;
    failure_.position = static_cast<size_t>(position);
    return false;
  }

  const char* base_;
  std::vector<RawMember>& stack_;
  ReadFailure failure_;
  bool depth_exceeded_ = false;
};

// Byte position of the first opening bracket beyond the depth limit.
size_t depth_failure_position(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return 0;
}

// Scratch memory of one thread: the padded input copy followed by yyjson's pool, and the
// member stack of the converter.
struct Scratch {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::vector<RawMember> members;
};
constexpr size_t kScratchMembersMax = 4096;
thread_local Scratch t_scratch;

}  // namespace

Result<JsonValue> read_json(std::string_view text, ErrorKind kind, std::string_view message) {
  auto error = [&](std::string what, size_t position) {
    return Error::make(kind).with_message(message).with_source(JsonErrorCause(std::move(what), position));
  };
  if (text.empty()) return error("input is empty", 0);

  // yyjson's pool follows the copy, at an aligned offset.
  const size_t copy_size = (text.size() + YYJSON_PADDING_SIZE + 15) & ~size_t{15};
  const size_t pool_size = yyjson_read_max_memory_usage(text.size(), kReadFlags);
  if (pool_size == 0) return error("input too large", 0);

  std::unique_ptr<char[]> own;
  char* area;
  yyjson_alc alc;
  const yyjson_alc* alcp = nullptr;
  if (text.size() <= kScratchTextMax) {
    const size_t need = copy_size + pool_size;
    if (t_scratch.size < need) {
      t_scratch.bytes.reset(new char[need]);
      t_scratch.size = need;
    }
    area = t_scratch.bytes.get();
    yyjson_alc_pool_init(&alc, area + copy_size, pool_size);
    alcp = &alc;
  } else {
    own.reset(new char[copy_size]);
    area = own.get();
  }
  std::memcpy(area, text.data(), text.size());
  std::memset(area + text.size(), 0, YYJSON_PADDING_SIZE);

  yyjson_read_err err;
  yyjson_doc* doc = yyjson_read_opts(area, text.size(), kReadFlags, alcp, &err);
  if (doc == nullptr && alcp != nullptr && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    // The scratch pool is sized by yyjson's own bound; should that ever fall short, read
    // again from the heap rather than call the text invalid (in-situ reading may have
    // changed the copy, so copy again).
    std::memcpy(area, text.data(), text.size());
    doc = yyjson_read_opts(area, text.size(), kReadFlags, nullptr, &err);
  }
  if (doc == nullptr) return error(err.msg, err.pos);

  Converter conv(area, t_scratch.members);
  JsonValue value;
  const bool ok = conv.convert(yyjson_doc_get_root(doc), 0, value);
  yyjson_doc_free(doc);
  if (t_scratch.members.capacity() > kScratchMembersMax) std::vector<RawMember>().swap(t_scratch.members);
  if (!ok) {
    ReadFailure& f = conv.failure();
    if (conv.depth_exceeded()) f.position = depth_failure_position(text);
    return error(std::move(f.what), f.position);
  }
  return value;
}

Result<JsonValue> read_json(std::string_view text) {
  return read_json(text, ErrorKind::Usage, "invalid json");
}

}  // namespace quorlane
