// The message text written straight from a frame against the pipeline it replaces
// (message_from_frame, then write_message_json), over a corpus: the JSON texts of the other
// tests, documents made with the builder, random documents, and damaged copies of them.
#include "msg/message_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "msg/message_decode.h"
#include "msg/message_text.h"
#include "msg/message_encode.h"
#include "lite3/bridge.h"
#include "lite3/lite3.h"

namespace qrl {
namespace {

FrameRef frame_over(const std::vector<uint8_t>& bytes) {
  FrameRef f;
  f.payload = bytes;
  f.seq = 18446744073709551615ull;
  f.timestamp_ns = 1700000000123456789ull;
  return f;
}

struct Outcome {
  bool ok = false;
  ErrorKind kind = ErrorKind::Internal;
  std::string text;  // the message text, or the error's message
};

Outcome reference(const FrameRef& frame) {
  Result<Message> m = message_from_frame(frame);
  Outcome o;
  if (!m.ok()) {
    o.kind = m.error().kind();
    o.text = m.error().message().value_or("");
    return o;
  }
  o.ok = true;
  write_message_json(*m, o.text);
  return o;
}

Outcome direct(const FrameRef& frame) {
  Outcome o;
  std::string out = "kept";
  Status s = write_frame_message_json(frame, out);
  // The malloc'd buffer handed to C callers gets the same bytes, and is as it was on failure.
  TextBuffer handed;
  handed.append("kept");
  const Status h = write_frame_message_json(frame, handed);
  EXPECT_EQ(h.ok(), s.ok());
  EXPECT_EQ(handed.view(), out);
  if (!s.ok()) {
    EXPECT_EQ(out, "kept");
    o.kind = s.error().kind();
    o.text = s.error().message().value_or("");
    return o;
  }
  EXPECT_EQ(out.compare(0, 4, "kept"), 0);
  o.ok = true;
  o.text = out.substr(4);
  return o;
}

// Returns whether the reference decoded it, so that a corpus can be checked for its mix.
bool expect_same(const std::vector<uint8_t>& doc, const std::string& what) {
  const FrameRef frame = frame_over(doc);
  const Outcome want = reference(frame);
  const Outcome got = direct(frame);
  EXPECT_EQ(got.ok, want.ok) << what << "\n  reference: " << want.text << "\n  direct: " << got.text;
  if (got.ok == want.ok) {
    EXPECT_EQ(got.text, want.text) << what;
    if (!want.ok) {
      EXPECT_EQ(got.kind, want.kind) << what;
    }
  }
  return want.ok;
}

std::vector<uint8_t> lite3_of(const std::string& json) {
  Result<std::vector<uint8_t>> doc = json_text_to_lite3(json, quorlane_lite3_json_dec);
  return doc.ok() ? std::move(doc).value() : std::vector<uint8_t>();
}

// ---- The JSON texts of the other tests ---------------------------------------------------------

// String literals of a C or C++ source, raw ones included, with the usual escapes undone;
// literals with escapes this does not know are skipped.
std::vector<std::string> string_literals(const std::string& src) {
  std::vector<std::string> out;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src.compare(i, 2, "R\"") == 0) {
      const size_t open = src.find('(', i + 2);
      if (open == std::string::npos || open - i > 18) continue;
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const size_t end = src.find(close, open);
      if (end == std::string::npos) break;
      out.push_back(src.substr(open + 1, end - open - 1));
      i = end + close.size() - 1;
      continue;
    }
    if (src[i] == '\'' && i + 2 < src.size()) {  // a character literal, possibly '"'
      i += src[i + 1] == '\\' ? 3 : 2;
      continue;
    }
    if (src[i] != '"') continue;
    std::string s;
    bool known = true;
    size_t j = i + 1;
    for (; j < src.size() && src[j] != '"' && src[j] != '\n'; ++j) {
      if (src[j] != '\\') {
        s.push_back(src[j]);
        continue;
      }
      const char e = src[++j];
      switch (e) {
        case '"': case '\\': case '\'': s.push_back(e); break;
        case 'n': s.push_back('\n'); break;
        case 't': s.push_back('\t'); break;
        case 'r': s.push_back('\r'); break;
        case '0': s.push_back('\0'); break;
        default: known = false; break;
      }
    }
    if (known) out.push_back(s);
    i = j;
  }
  return out;
}

// Every literal of the test sources that reads as a JSON object or array.
std::vector<std::string> json_texts_of_the_tests() {
  namespace fs = std::filesystem;
  const fs::path tests = fs::path(__FILE__).parent_path().parent_path();
  std::vector<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(tests)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".c" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (std::string& s : string_literals(ss.str())) {
      Result<JsonValue> v = read_json(s);
      if (v.ok() && (v->is_object() || v->is_array())) texts.push_back(std::move(s));
    }
  }
  return texts;
}

TEST(MessageJsonDiff, JsonTextsOfTheTests) {
  const std::vector<std::string> texts = json_texts_of_the_tests();
  ASSERT_FALSE(texts.empty()) << "no JSON texts found beside " << __FILE__;
  for (const std::string& t : texts) {
    // The text as the payload itself, as the data of a message, and as its tags.
    expect_same(lite3_of(t), t);
    expect_same(lite3_of(R"({"meta":{"tags":[]},"data":)" + t + "}"), "data " + t);
    expect_same(lite3_of(R"({"data":{"x":1},"meta":{"tags":)" + t + "}}"), "tags " + t);
    Result<JsonValue> v = read_json(t);
    if (v->is_object()) {
      Result<std::vector<uint8_t>> doc = encode_message({"t", "", "\u00e9\"\\"}, *v);
      if (doc.ok()) expect_same(*doc, "encoded " + t);
    }
  }
}

// ---- Documents made with the builder -----------------------------------------------------------

// A document under construction; names may hold zero bytes (stored in full, read up to the
// first), which is how two members come to render with the same name.
class Doc {
 public:
  explicit Doc() : buf_(1 << 16) { EXPECT_EQ(lite3_init_obj(buf_.data(), &len_, buf_.size()), 0); }

  // ofs names an object when `key` is given, else an array (appended to).
  uint8_t* put(size_t ofs, const std::string* key, uint8_t type, size_t payload) {
    uint8_t* v = nullptr;
    const uint64_t hk = key ? lite3_hashed_key(key->data(), key->size()) : count(ofs);
    if (lite3_set_impl(buf_.data(), &len_, ofs, buf_.size(), key ? key->c_str() : nullptr, hk, payload, &v) < 0) {
      failed_ = true;
    }
    if (v == nullptr) {
      scratch_.assign(payload + 1, 0);
      return scratch_.data();  // somewhere harmless for the caller to write to
    }
    v[0] = type;
    return v;
  }
  size_t container(size_t ofs, const std::string* key, bool array) {
    size_t out = 0;
    int r;
    if (key) {
      const uint64_t hk = lite3_hashed_key(key->data(), key->size());
      r = array ? lite3_set_arr_impl(buf_.data(), &len_, ofs, buf_.size(), key->c_str(), hk, &out)
                : lite3_set_obj_impl(buf_.data(), &len_, ofs, buf_.size(), key->c_str(), hk, &out);
    } else {
      r = array ? lite3_arr_append_arr_impl(buf_.data(), &len_, ofs, buf_.size(), &out)
                : lite3_arr_append_obj_impl(buf_.data(), &len_, ofs, buf_.size(), &out);
    }
    if (r < 0) failed_ = true;
    return out;
  }
  void null(size_t ofs, const std::string* key) { put(ofs, key, LITE3_TYPE_NULL, 0); }
  void boolean(size_t ofs, const std::string* key, uint8_t b) { put(ofs, key, LITE3_TYPE_BOOL, 1)[1] = b; }
  void i64(size_t ofs, const std::string* key, int64_t n) { std::memcpy(put(ofs, key, LITE3_TYPE_I64, 8) + 1, &n, 8); }
  void f64(size_t ofs, const std::string* key, double d) { std::memcpy(put(ofs, key, LITE3_TYPE_F64, 8) + 1, &d, 8); }
  void str(size_t ofs, const std::string* key, const std::string& s) {
    uint8_t* v = put(ofs, key, LITE3_TYPE_STRING, 4 + s.size() + 1);
    const uint32_t size = static_cast<uint32_t>(s.size() + 1);
    std::memcpy(v + 1, &size, 4);
    std::memcpy(v + 5, s.data(), s.size());
    v[5 + s.size()] = 0;
  }
  void bytes(size_t ofs, const std::string* key, const std::string& b) {
    uint8_t* v = put(ofs, key, LITE3_TYPE_BYTES, 4 + b.size());
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::memcpy(v + 1, &n, 4);
    std::memcpy(v + 5, b.data(), b.size());
  }
  // Whether a step of the builder failed; such a document is not used.
  bool failed() const { return failed_; }
  std::vector<uint8_t> bytes() const {
    EXPECT_FALSE(failed_);
    return {buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len_)}; }

 private:
  uint32_t count(size_t ofs) {
    uint32_t c = 0;
    quorlane_lite3_count(buf_.data(), len_, ofs, &c);
    return c;
  }
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  std::vector<uint8_t> scratch_;
  bool failed_ = false;
};

const std::string kMeta = "meta", kTags = "tags", kData = "data";

// A message document whose tags and data the callers fill; returns {tags ofs, data ofs}.
std::pair<size_t, size_t> message(Doc& d, bool data_array = false) {
  const size_t meta = d.container(0, &kMeta, false);
  const size_t tags = d.container(meta, &kTags, true);
  return {tags, d.container(0, &kData, data_array)};
}

TEST(MessageJsonDiff, BuiltValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Scalar {
    const char* what;
    std::function<void(Doc&, size_t, const std::string*)> put;
  };
  const std::vector<Scalar> scalars = {
      {"null", [](Doc& d, size_t o, const std::string* k) { d.null(o, k); }},
      {"bool 0", [](Doc& d, size_t o, const std::string* k) { d.boolean(o, k, 0); }},
      {"bool 7", [](Doc& d, size_t o, const std::string* k) { d.boolean(o, k, 7); }},
      {"i64 min", [](Doc& d, size_t o, const std::string* k) { d.i64(o, k, std::numeric_limits<int64_t>::min()); }},
      {"i64 max", [](Doc& d, size_t o, const std::string* k) { d.i64(o, k, std::numeric_limits<int64_t>::max()); }},
      {"i64 -1", [](Doc& d, size_t o, const std::string* k) { d.i64(o, k, -1); }},
      {"i64 0", [](Doc& d, size_t o, const std::string* k) { d.i64(o, k, 0); }},
      {"f64 -0", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, -0.0); }},
      {"f64 subnormal", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 5e-324); }},
      {"f64 max", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 1.7976931348623157e308); }},
      {"f64 1e16", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 1e16); }},
      {"f64 2^64", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 18446744073709551616.0); }},
      {"f64 0.1", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 0.1); }},
      {"f64 1e-5", [](Doc& d, size_t o, const std::string* k) { d.f64(o, k, 1e-5); }},
      {"f64 inf", [inf](Doc& d, size_t o, const std::string* k) { d.f64(o, k, -inf); }},
      {"f64 nan", [nan](Doc& d, size_t o, const std::string* k) { d.f64(o, k, nan); }},
      {"string empty", [](Doc& d, size_t o, const std::string* k) { d.str(o, k, ""); }},
      {"string escapes", [](Doc& d, size_t o, const std::string* k) {
         d.str(o, k, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0z\xc3\xa9\xf0\x9f\x98\x80", 19));
       }},
      {"string invalid utf-8", [](Doc& d, size_t o, const std::string* k) { d.str(o, k, "a\xc3"); }},
      {"string surrogate", [](Doc& d, size_t o, const std::string* k) { d.str(o, k, "\xed\xa0\x80"); }},
      {"string overlong", [](Doc& d, size_t o, const std::string* k) { d.str(o, k, "\xc0\xaf"); }},
      {"bytes 0", [](Doc& d, size_t o, const std::string* k) { d.bytes(o, k, ""); }},
      {"bytes 1", [](Doc& d, size_t o, const std::string* k) { d.bytes(o, k, std::string("\xff", 1)); }},
      {"bytes 2", [](Doc& d, size_t o, const std::string* k) { d.bytes(o, k, std::string("\0\x80", 2)); }},
      {"bytes 3", [](Doc& d, size_t o, const std::string* k) { d.bytes(o, k, "abc"); }},
      {"bytes 5", [](Doc& d, size_t o, const std::string* k) { d.bytes(o, k, "abcde"); }},
  };
  const std::vector<std::string> names = {"", "k", "\"quoted\"\n", "\xc3\xa9t\xc3\xa9", "bad\xff", "long name of more than eight bytes"};
  for (const Scalar& s : scalars) {
    for (const std::string& name : names) {
      Doc d;
      [[maybe_unused]] auto [tags, data] = message(d);
      d.str(tags, nullptr, "t");
      s.put(d, data, &name);
      expect_same(d.bytes(), std::string("data member ") + s.what + " named " + name);
    }
    Doc in_array;
    auto [tags, data] = message(in_array, true);
    s.put(in_array, data, nullptr);
    s.put(in_array, tags, nullptr);
    expect_same(in_array.bytes(), std::string("data and tags element ") + s.what);
    Doc as_tags;
    auto [t2, d2] = message(as_tags);
    s.put(as_tags, t2, nullptr);
    as_tags.str(t2, nullptr, "after");
    expect_same(as_tags.bytes(), std::string("tag ") + s.what);
  }
}

TEST(MessageJsonDiff, NamesCutAtZeroSortAndCollide) {
  // Stored names that read the same up to their first zero byte: the later in stored (hash)
  // order wins, and the loser's value is still checked.
  const std::string a1("a\0x", 3), a2("a\0y", 3), a3("a\0zz", 4), plain = "a", b = "b";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int variant = 0; variant < 6; ++variant) {
    Doc d;
    [[maybe_unused]] auto [tags, data] = message(d);
    d.i64(data, &b, 1);
    d.i64(data, &a1, 1);
    if (variant == 1) d.f64(data, &a2, nan);
    else d.str(data, &a2, "two");
    if (variant == 2) d.str(data, &a3, "bad\xff");
    else d.i64(data, &a3, 3);
    if (variant >= 3) d.i64(data, &plain, variant);
    if (variant == 4) {
      const size_t inner = d.container(data, &kData, false);
      d.i64(inner, &a1, 1);
      d.i64(inner, &a2, 2);
    }
    if (variant == 5) d.f64(data, &a1, nan);
    expect_same(d.bytes(), "variant " + std::to_string(variant));
  }
  // Many members, past the insertion sort, with names of shared prefixes.
  Doc d;
  [[maybe_unused]] auto [tags, data] = message(d);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "prefix__" + std::to_string(i * 7919 % 1000) + (i % 3 ? std::string("\0dup", 4) + std::to_string(i) : "");
    d.i64(data, &name, i);
  }
  expect_same(d.bytes(), "300 members");
}

TEST(MessageJsonDiff, RepeatedShapesWithOtherOrders) {
  // Objects of one shape as the writer remembers it (as many names, of the same lengths, first
  // and last bytes) whose names differ inside, so that each remembered order is wrong for the
  // next object; the same object again, which takes it; and equal names after their zero byte.
  // Small objects take names of 9 to 16 bytes, which the writer orders by two words.
  auto name_of = [](int n, int round, int i) {
    std::string name = "constant";
    name += static_cast<char>('a' + (i * (round + 3) + round) % 26);
    name += static_cast<char>('a' + i % 26);
    if (round == 4 && i % 5 == 0) name[9] = '\0';
    return n <= 8 ? name : name + "constant";
  };
  for (const int n : {3, 8, 9, 40, 300}) {
    for (const int round : {0, 1, 1, 2, 3, 4, 4, 0}) {
      Doc d;
      [[maybe_unused]] auto [tags, data] = message(d);
      for (int i = 0; i < n; ++i) {
        const std::string name = name_of(n, round, i);
        d.i64(data, &name, i);
      }
      expect_same(d.bytes(), std::to_string(n) + " members, round " + std::to_string(round));
    }
  }
}

TEST(MessageJsonDiff, ContainerSizesAroundTheWritersPaths) {
  // The writer takes a container's items in one walk into room it keeps, walking again with
  // more room when they do not fit, and places the members of small objects whose names fit
  // 8 bytes without a sort: sizes on both sides of each bound, short names that need escapes,
  // collide after their zero byte or share their first 8 bytes (ordered by their second word),
  // and a long name that takes such an object off that path.
  const std::string kLongName = "a name of more than eight bytes";
  const std::vector<std::string> short_names = {"\t", "eight__8_sixteen", "a\"", "eight__89", "\\",
                                                std::string("\x01", 1), "z", "", std::string("k\0a", 3),
                                                std::string("k\0b", 3), "k", "eight__8"};
  for (const int n : {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
    for (const bool long_name : {false, true}) {
      Doc d;
      auto [tags, data] = message(d);
      for (int i = 0; i < n; ++i) d.str(tags, nullptr, "t" + std::to_string(i));
      const size_t arr = d.container(data, &kData, true);
      for (int i = 0; i < n; ++i) d.i64(arr, nullptr, i);
      const size_t obj = d.container(data, &kMeta, false);
      for (int i = 0; i < n; ++i) {
        const std::string name = i < static_cast<int>(short_names.size()) ? short_names[static_cast<size_t>(i)]
                                                                         : "n" + std::to_string(i);
        d.i64(obj, &name, i);
      }
      if (long_name) d.str(obj, &kLongName, "x");
      expect_same(d.bytes(), std::to_string(n) + " items" + (long_name ? " and a long name" : ""));
    }
  }
}

// `len` bytes of `fill` with `mark` written from place `at`, cut at `len` (so a mark of
// several bytes may be cut).
std::string marked(size_t len, size_t at, const std::string& mark, char fill) {
  std::string s = std::string(len, fill) + std::string(mark.size(), fill);
  s.replace(at, mark.size(), mark);
  s.resize(len);
  return s;
}

TEST(MessageJsonDiff, NamesOfEveryLengthAroundTwoWords) {
  // The writer reads a name of up to 16 stored bytes as two words: its end at the first zero
  // byte, a byte at or above 0x80 (valid UTF-8 or not) and a byte needing an escape at every
  // place of every length, in objects on both sides of the small-object bound, and in the last
  // member stored, a null whose name ends a byte before the document does.
  const std::vector<std::string> marks = {std::string(1, '\0'), "\xc3\xa9", "\xff", "\"", "\n", "\x7f"};
  for (size_t len = 0; len <= 18; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const std::string& mark : marks) {
        const std::string name = marked(len, at, mark, 'm');
        for (const int n : {1, 4, 12}) {
          Doc d;
          [[maybe_unused]] auto [tags, data] = message(d);
          for (int i = 1; i < n; ++i) {
            const std::string other = std::string(len, 'm') + std::to_string(i);
            d.i64(data, &other, i);
          }
          d.null(data, &name);
          expect_same(d.bytes(), "name of " + std::to_string(len) + " bytes, mark at " + std::to_string(at) +
                                     " in " + std::to_string(n) + " members");
        }
      }
    }
  }
}

TEST(MessageJsonDiff, StringsOfEveryLengthAroundTheBlocks) {
  // String values are copied 16 or 8 bytes at a time while no byte needs a look, the last
  // block overlapping the one before: a byte to escape, a non-ASCII one (valid UTF-8, cut or
  // invalid) at every place of every length to 40, in an object and in an array.
  const std::vector<std::string> marks = {"\"", "\\", std::string(1, '\0'), "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xff"};
  const std::string name = "s";
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const std::string& mark : marks) {
        const std::string text = marked(len, at, mark, 'x');
        for (const bool in_array : {false, true}) {
          Doc d;
          auto [tags, data] = message(d, in_array);
          d.str(tags, nullptr, "t");
          d.str(data, in_array ? nullptr : &name, text);
          expect_same(d.bytes(), "string of " + std::to_string(len) + " bytes, mark at " + std::to_string(at));
        }
      }
    }
  }
}

TEST(MessageJsonDiff, NestingAtTheLimit) {
  for (int depth = 29; depth <= 34; ++depth) {
    for (const bool in_tags : {false, true}) {
      Doc d;
      auto [tags, data] = message(d, true);
      size_t at = in_tags ? tags : data;
      for (int i = 1; i < depth; ++i) at = d.container(at, nullptr, i % 2 == 0);
      expect_same(d.bytes(), "depth " + std::to_string(depth) + (in_tags ? " in tags" : " in data"));
    }
  }
}

TEST(MessageJsonDiff, ShapesOfTagsAndData) {
  for (int variant = 0; variant < 4; ++variant) {
    Doc d;
    const size_t meta = d.container(0, &kMeta, false);
    const size_t tags = variant == 0 ? d.container(meta, &kTags, false) : d.container(meta, &kTags, true);
    if (variant == 2) d.container(tags, nullptr, true);
    if (variant == 3) d.bytes(tags, nullptr, "b");
    if (variant != 1) d.str(0, &kData, "not a container");
    expect_same(d.bytes(), "shape " + std::to_string(variant));
  }
}

// ---- Random documents, whole and damaged -------------------------------------------------------

class RandomDocs {
 public:
  explicit RandomDocs(uint32_t seed) : rng_(seed) {}

  // The next document that the builder made without a failure.
  std::vector<uint8_t> next() {
    for (;;) {
      Doc d;
      const bool data_array = pick(8) == 0;
      auto [tags, data] = message(d, data_array);
      for (int i = pick(4); i > 0; --i) {
        if (pick(20) == 0) value(d, tags, nullptr, 2);
        else d.str(tags, nullptr, text());
      }
      fill(d, data, data_array, 0);
      if (!d.failed()) return d.bytes();
    }
  }

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  std::string text(bool may_hold_zero = true) {
    static const char* const kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                          "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "name", "_"};
    std::string s;
    for (int n = pick(12); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    if (pick(200) == 0) s += "\xe2\x82";  // cut short: not UTF-8
    if (may_hold_zero && pick(100) == 0) s.push_back('\0');
    return s;
  }

  void fill(Doc& d, size_t ofs, bool array, int depth) {
    for (int n = pick(depth < 2 ? 10 : 4); n > 0; --n) {
      std::string key = pick(4) == 0 ? std::string(1, static_cast<char>('a' + pick(4))) : text(false);
      value(d, ofs, array ? nullptr : &key, depth + 1);
    }
  }

  void value(Doc& d, size_t ofs, const std::string* key, int depth) {
    switch (pick(depth < 5 ? 10 : 8)) {
      case 0: d.null(ofs, key); break;
      case 1: d.boolean(ofs, key, pick(2)); break;
      case 2: d.i64(ofs, key, static_cast<int64_t>(rng_()) >> pick(64)); break;
      case 3: {
        uint64_t bits = rng_();
        if (pick(3) == 0) bits &= 0xC03FFFFFFFFFFFFFull;  // a moderate exponent
        double f;
        std::memcpy(&f, &bits, 8);
        if (pick(4) == 0) f = static_cast<double>(pick(100000)) / 64.0;
        d.f64(ofs, key, f);
        break;
      }
      case 4: d.bytes(ofs, key, text()); break;
      case 5:
      case 6:
      case 7: d.str(ofs, key, text()); break;
      default: {
        const bool array = pick(2) == 0;
        fill(d, d.container(ofs, key, array), array, depth);
      }
    }
  }

  std::mt19937 rng_;
};

TEST(MessageJsonDiff, RandomDocuments) {
  RandomDocs docs(20240601);
  int decoded = 0;
  for (int i = 0; i < 1500; ++i) decoded += expect_same(docs.next(), "random document " + std::to_string(i));
  EXPECT_GT(decoded, 500);  // the corpus is mostly valid messages, not only failures
}

TEST(MessageJsonDiff, DamagedDocuments) {
  RandomDocs docs(777);
  std::mt19937 rng(4242);
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> good = docs.next();
    for (int round = 0; round < 30; ++round) {
      std::vector<uint8_t> bad = good;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        const size_t at = rng() % bad.size();
        // Offsets and counts are the interesting bytes: small changes as well as random ones.
        bad[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bad[at] + 1 + rng() % 3);
      }
      expect_same(bad, "document " + std::to_string(i) + " flipped, round " + std::to_string(round));
    }
    for (int cut = 0; cut < 5; ++cut) {
      std::vector<uint8_t> cut_doc(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rng() % good.size()));
      expect_same(cut_doc, "document " + std::to_string(i) + " cut");
    }
  }
}

}  // namespace
}  // namespace qrl
