// The reader against yyjson's strict reading of the same texts: both must accept exactly the
// same RFC 8259 texts and give the same values (after ordering members and keeping the later
// of equal names, and below the nesting limit, which yyjson does not have).
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace qrl {
namespace {

// Rebuilds a yyjson tree as a JsonValue by recursing into arrays and object members, so that the
// expected value has the same type as what read_json returns and the two can be compared with ==
// and through the writer. Strings are copied out, which lets the result outlive the yyjson
// document.
JsonValue from_yyjson(yyjson_val* v) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL:
      return JsonValue();
    case YYJSON_TYPE_BOOL:
      return JsonValue(yyjson_get_bool(v));
    case YYJSON_TYPE_NUM:
      switch (yyjson_get_subtype(v)) {
        case YYJSON_SUBTYPE_UINT:
          return JsonValue(yyjson_get_uint(v));
        case YYJSON_SUBTYPE_SINT:
          // Only negative texts read as signed, so zero here was "-0".
          return yyjson_get_sint(v) == 0 ? JsonValue(-0.0) : JsonValue(yyjson_get_sint(v));
        default:
          return JsonValue(yyjson_get_real(v));
      }
    case YYJSON_TYPE_STR:
      return JsonValue(std::string(yyjson_get_str(v), yyjson_get_len(v)));
    case YYJSON_TYPE_ARR: {
      JsonArray arr;
      yyjson_arr_iter it = yyjson_arr_iter_with(v);
      while (yyjson_val* e = yyjson_arr_iter_next(&it)) arr.push_back(from_yyjson(e));
      return JsonValue(std::move(arr));
    }
    default: {
      std::vector<JsonMember> members;
      yyjson_obj_iter it = yyjson_obj_iter_with(v);
      while (yyjson_val* k = yyjson_obj_iter_next(&it)) {
        members.emplace_back(std::string(yyjson_get_str(k), yyjson_get_len(k)),
                             from_yyjson(yyjson_obj_iter_get_val(k)));
      }
      // Members are handed over in text order with repeats still in place; from_members does the
      // sorting and keeps the later of equal names, so {"b":1,"a":2,"b":3} ends up as a:2, b:3.
      return JsonValue(JsonObject::from_members(std::move(members)));
    }
  }
}

// Counts container levels the way the nesting limit is tested below: a scalar gives 0, [] gives 1
// and [{"a":1}] gives 2. An empty container still counts as a level, since deepest stays 0 and one
// is added.
size_t depth_of(yyjson_val* v) {
  size_t deepest = 0;
  if (yyjson_is_arr(v)) {
    yyjson_arr_iter it = yyjson_arr_iter_with(v);
    while (yyjson_val* e = yyjson_arr_iter_next(&it)) deepest = std::max(deepest, depth_of(e));
    return deepest + 1;
  }
  if (yyjson_is_obj(v)) {
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    while (yyjson_val* k = yyjson_obj_iter_next(&it)) deepest = std::max(deepest, depth_of(yyjson_obj_iter_get_val(k)));
    return deepest + 1;
  }
  return 0;
}

// Compares the two readers on one text; returns whether ours accepted it.
bool expect_same_as_yyjson(const std::string& text) {
  yyjson_read_err err;
  // Flags of 0 select yyjson's strict mode, with no comments or trailing commas. The cast is sound
  // because yyjson writes into the input only when asked to parse in situ.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, &err);
  auto ours = read_json(text);
  if (doc == nullptr) {
    EXPECT_FALSE(ours.ok()) << "accepted what yyjson refuses (" << err.msg << "): " << text;
    return ours.ok();
  }
  yyjson_val* root = yyjson_doc_get_root(doc);
  // yyjson has no such limit, so a deeper text must be refused by our reader even though yyjson
  // took it. A depth equal to the limit must still be accepted.
  if (depth_of(root) > kJsonMaxDepth) {
    EXPECT_FALSE(ours.ok()) << "accepted a text nested too deep";
  } else if (!ours.ok()) {
    // A non-fatal failure, so control still reaches the yyjson_doc_free below.
    ADD_FAILURE() << "refused what yyjson reads: " << text;
  } else {
    const JsonValue theirs = from_yyjson(root);
    // The texts tell -0.0 from 0.0, which == does not.
    EXPECT_EQ(*ours, theirs) << text;
    EXPECT_EQ(to_json_text(*ours), to_json_text(theirs)) << text;
  }
  yyjson_doc_free(doc);
  return ours.ok();
}

// Random texts close to JSON: mostly well-formed, with the edges where readers differ.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  std::string value(int depth) {
    // Past depth 6 the draw stops at 5, which leaves just literals, numbers and strings.
    // Containers therefore open at depths 0 to 6, at most seven levels, and the recursion ends.
    switch (pick(depth > 6 ? 6 : 9)) {
      case 0:
        return pick_of({"null", "true", "false", "nul", "True", "truex"});
      case 1:
      case 2:
        return number();
      case 3:
      case 4:
      case 5:
        return string();
      case 6:
      case 7: {
        std::string s = "[" + ws();
        for (int n = pick(5), i = 0; i < n; ++i) s += (i ? "," + ws() : "") + value(depth + 1) + ws();
        // One array in 40 closes after a stray comma; with no elements that gives "[,]".
        return s + (pick(40) == 0 ? ",]" : "]");
      }
      default: {
        std::string s = "{" + ws();
        for (int n = pick(6), i = 0; i < n; ++i) {
          s += (i ? "," + ws() : "") + name() + ws() + ":" + ws() + value(depth + 1) + ws();
        }
        return s + (pick(40) == 0 ? ",}" : "}");
      }
    }
  }

  std::string ws() {
    if (pick(3) != 0) return "";
    // The form feed, which JSON does not count as whitespace, takes the last slot one time in 30,
    // so about one non-empty result in 150 makes the text invalid.
    return pick_of({" ", "\n", "\r\n\t ", "\t", pick(30) == 0 ? "\f" : " "});
  }

  // Damage of the kinds that hit the reader's paths: a flipped byte, a cut, a byte inserted.
  void damage(std::string& s) {
    if (s.empty()) return;
    switch (pick(4)) {
      case 0:
        s[pick(static_cast<int>(s.size()))] = static_cast<char>(rng_());
        break;
      case 1:
        // The new size is below the old one, so at least the last byte goes, and the text may
        // become empty.
        s.resize(pick(static_cast<int>(s.size())));
        break;
      case 2:
        s.insert(s.begin() + pick(static_cast<int>(s.size())), pick_of({"\"", "\\", ",", "]", "}", "-", "e", "0", "\x80"})[0]);
        break;
      default:
        break;
    }
  }

 private:
  std::string number() {
    if (pick(8) == 0) {
      return pick_of({"-0", "0", "-0.0", "1e400", "-1e400", "1e-400", "4.9e-324", "2.4e-324", "2.5e-324",
                      "1.7976931348623157e308", "1.7976931348623159e308", "18446744073709551615",
                      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "99999999999999999999",
                      "100000000000000000000", "0.1e1", "1E+2", "1e-2", "00", "01", "-", "1.", ".5", "+1", "1e",
                      "1e+", "-01", "0x10", "1.5e308", "9007199254740993", "9007199254740993.0", "123456789012345678.9",
                      "0.30000000000000004", "1e22", "1e23", "8.5e-23", "0e99999999999999", "1e-99999999999999"});
    }
    std::string s = pick(3) == 0 ? "-" : "";
    const int int_digits = 1 + pick(pick(4) == 0 ? 25 : 6);
    // The first of several digits is drawn from 1 to 9, since a leading zero would make the number
    // invalid; a lone digit may be 0.
    for (int i = 0; i < int_digits; ++i) s += static_cast<char>('0' + ((i == 0 && int_digits > 1) ? 1 + pick(9) : pick(10)));
    if (pick(2) == 0) {
      s += '.';
      for (int n = 1 + pick(pick(4) == 0 ? 30 : 5), i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
    }
    if (pick(3) == 0) {
      s += pick_of({"e", "E", "e+", "e-", "E-"});
      for (int n = 1 + pick(3), i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
    }
    return s;
  }

  // Three names in four come from just "a" to "d", so an object of up to five members often
  // repeats one and exercises the later-wins rule.
  std::string name() { return pick(4) == 0 ? string() : "\"" + std::string(1, static_cast<char>('a' + pick(4))) + "\""; }

  std::string string() {
    std::string s = "\"";
    for (int n = pick(pick(3) == 0 ? 40 : 10), i = 0; i < n; ++i) {
      switch (pick(12)) {
        case 0:
          s += pick_of({"\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\u0000", "\\u00e9", "\\uFFFF", "\\x"});
          break;
        case 1:
          // Two of these are valid surrogate pairs; the rest are lone, cut short or followed by
          // something other than a low surrogate. The last ends in a backslash, which escapes
          // whatever comes next, even the closing quote.
          s += pick_of({"\\ud83d\\ude00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\uD83D\\uDE00", "\\u12", "\\ud800\\"});
          break;
        case 2:
          // Valid two, four and three byte characters come first, then an overlong form, an
          // encoded surrogate, a code point above U+10FFFF and a cut sequence. DEL is allowed raw
          // in a string, while 0x1F and tab are not.
          s += pick_of({"\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                        "\xE2\x82", "\x7F", "\x1F", "\t"});
          break;
        default:
          // Covers 0x20 to 0x7E, including the bare quote, which ends the string early, and the
          // backslash, which turns the next character into an escape.
          s += static_cast<char>(0x20 + pick(0x5F));
          break;
      }
    }
    return s + "\"";
  }

  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Returning an element is fine after the list is gone, because the pointers refer to string
  // literals.
  const char* pick_of(std::initializer_list<const char*> items) { return items.begin()[pick(static_cast<int>(items.size()))]; }

  std::mt19937 rng_;
};

TEST(ReadJsonAgainstYyjson, RandomAndDamagedTextsReadAlike) {
  TextMaker make(20240229);
  size_t accepted = 0, refused = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text = make.ws() + make.value(0) + make.ws();
    if (i % 2 == 1) make.damage(text);
    (expect_same_as_yyjson(text) ? accepted : refused)++;
    // Stops at the first mismatch, so its text is not buried under thousands of later ones.
    if (::testing::Test::HasFailure()) break;
  }
  // Both halves of the comparison ran.
  if (!::testing::Test::HasFailure()) {
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 1000u);
  }
}

TEST(ReadJsonAgainstYyjson, HostileTextsReadAlike) {
  // Texts holding a zero byte are built with an explicit length, as the constructor from a C
  // string would stop there. The byte order mark is a separate literal so that the "1" is not read
  // as part of the hex escape.
  std::vector<std::string> texts = {
      "", " ", "\"", "\"\\", "\"\\u", "\"\\u00", "\"\\ud800\\u", "[", "{", "{\"a\"", "{\"a\":", "[1,", "nul",
      "tru", "1 ", " 1", "\t\n\r 1 \t\n\r", "[]", "{}", "[[]]", "[{}]", "{\"\":0}", "\"\\u0000\"",
      std::string("1\0", 2), std::string("\"a\0\"", 4), std::string("[1,\0]", 5), "\xEF\xBB\xBF" "1",
      "[1]]", "{}}", "{\"a\":1 \"b\":2}", "[1 2]", "{\"a\",1}", "{,}", "[,]", "[,1]", "-", "--1", "1-",
      "1e5e5", "1.2.3", "0.", "-.0", "[-]", "\"\x80\"", "\"\xC2\"", "\"\xF0\x9F\x98\"", "\"\xFF\xFE\"",
      "[\"\\u00zz\"]", "{\"a\\u0000b\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3,\"a\":4}",
  };
  // Long runs: digits, nesting around the limit, many members sharing prefixes.
  texts.push_back(std::string(400, '9'));
  // This is 1e-801, far below the smallest double.
  texts.push_back("0." + std::string(800, '0') + "1");
  // 1e310 is beyond the largest double, about 1.8e308, whereas the 1e308 after it still fits.
  texts.push_back("1" + std::string(310, '0'));
  texts.push_back("1" + std::string(308, '0'));
  texts.push_back(std::string(127, '[') + std::string(127, ']'));
  texts.push_back(std::string(128, '[') + std::string(128, ']'));
  texts.push_back(std::string(126, '[') + "{\"a\":1}" + std::string(126, ']'));
  // The 126 arrays, the object and its inner array make 128 levels, against 127 in the text
  // before, so mixed containers are counted too.
  texts.push_back(std::string(126, '[') + "{\"a\":[]}" + std::string(126, ']'));
  std::string wide = "{";
  // 7919 shares no factor with 300, so the 300 names are distinct but out of order: 0, 119, 238,
  // 57 and so on.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + std::string("\"prefix_common_") + std::to_string(i * 7919 % 300) + "\":" + std::to_string(i);
  texts.push_back(wide + "}");
  for (const std::string& t : texts) expect_same_as_yyjson(t);
}

}  // namespace
}  // namespace qrl
