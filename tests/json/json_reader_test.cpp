/*
 * Runs the JSON reader over small tables, deep nestings, a long object and randomly damaged text,
 * and checks either the value it gives or the error it reports. Accepted text is mostly checked by
 * writing it out again with to_json_text, so these tests depend on the writer being right as well.
 * Refused text goes through one shared helper that expects the default error kind and message plus
 * a JsonErrorCause underneath. A second helper builds nested input for the depth limit.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json_errors.h"
#include "json/json_writer.h"

namespace qrl {
namespace {

enum class Nest { Arrays, Objects, Alternating };

// `levels` arrays and objects nested inside one another around the number 1.
std::string nested(size_t levels, Nest how = Nest::Arrays) {
  // Level 0 is the outermost, so Alternating starts with an array: nested(2, Nest::Alternating)
  // gives [{"k":1}].
  auto is_object = [how](size_t i) { return how == Nest::Objects || (how == Nest::Alternating && i % 2); };
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += is_object(i) ? "{\"k\":" : "[";
  s += "1";
  // Closes in reverse order. The test comes before the decrement, so the unsigned index stops
  // after 0 instead of wrapping, and levels == 0 yields plain "1".
  for (size_t i = levels; i-- > 0;) s += is_object(i) ? "}" : "]";
  return s;
}

// A failed ASSERT leaves this helper but not the test that called it, so a table loop goes on to
// its next row; it also keeps error() from being asked of a successful result.
void expect_invalid(std::string_view text, const char* why) {
  auto v = read_json(text);
  ASSERT_FALSE(v.ok()) << why;
  EXPECT_EQ(v.error().kind(), ErrorKind::Usage) << why;
  EXPECT_EQ(v.error().message(), "invalid json") << why;
  EXPECT_NE(dynamic_cast<const JsonErrorCause*>(v.error().source()), nullptr) << why;
}

// Rows pin the choices that lose or change something. A repeated name keeps the later value, even
// when an object gives way to a number. An integer one past the 64-bit range, such as
// 18446744073709551616, becomes a double and is rounded. Numbers too small for a double become
// zero but keep their sign, so -1e-400 gives -0.0, whereas numbers too large are refused in a
// later test.
TEST(ReadJson, ReadThenWrittenGivesTheCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"({"a":{"z":1,"y":2},"a":3,"0":[{"d":1,"c":2}]})", R"({"0":[{"c":2,"d":1}],"a":3})"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E2", "100.0"},
      {"1e16", "1e+16"},
      {"0.000001", "1e-6"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.0000000000000000000000000000000000001e-400", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {R"("\u00e9\ud83d\ude00\/")", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
      {R"("\u0000")", R"("\u0000")"},
      {" \t\r\n[1 , true,null ,\"x\"]\r\n \t", R"([1,true,null,"x"])"},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(to_json_text(*v), c.out) << c.in;
  }
}

// A number without point or exponent is U64 when not negative and I64 when negative, as long as it
// fits in 64 bits. -0 is F64 because no integer can hold its sign, and 1e0 is F64 because of how
// it is spelled, whatever its value.
TEST(ReadJson, ChoosesTheNumberKind) {
  struct Case {
    const char* in;
    JsonValue::Kind kind;
  } cases[] = {
      {"0", JsonValue::Kind::U64},
      {"18446744073709551615", JsonValue::Kind::U64},
      {"-1", JsonValue::Kind::I64},
      {"-9223372036854775808", JsonValue::Kind::I64},
      {"-9223372036854775809", JsonValue::Kind::F64},
      {"-0", JsonValue::Kind::F64},
      {"18446744073709551616", JsonValue::Kind::F64},
      {"1.0", JsonValue::Kind::F64},
      {"1e0", JsonValue::Kind::F64},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
  }
  // The magnitude 9223372036854775808 is one more than INT64_MAX, so reading the digits as signed
  // and negating afterwards would overflow.
  EXPECT_EQ(read_json("-9223372036854775808")->as_i64(), INT64_MIN);
}

TEST(ReadJson, RefusesAnythingButOneValue) {
  // The length is given because construction from a plain literal would stop at the NUL; quote, a,
  // NUL, b, quote make 5 bytes.
  const std::string nul_in_string("\"a\0b\"", 5);
  struct Case {
    // A std::string rather than a const char*, so that the row with the embedded NUL reaches the
    // reader at full length.
    std::string in;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {" \n", "only whitespace"},
      {"[1,]", "trailing comma in array"},
      {R"({"a":1,})", "trailing comma in object"},
      {"1 2", "second value"},
      {"{} {}", "second object"},
      {"[1]x", "garbage after the value"},
      {"\f1", "form feed is not whitespace"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"/*c*/1", "comment"},
      {"01", "leading zero"},
      {"1.", "no fraction digits"},
      {"+1", "plus sign"},
      {".5", "no integer part"},
      {"NaN", "nan"},
      {"1e400", "overflow"},
      {"-1e400", "negative overflow"},
      {"123e99999999999999999999", "huge exponent"},
      {R"("\ud800")", "lone high surrogate"},
      {R"("\udc00")", "lone low surrogate"},
      {R"("\ud800\u0041")", "high surrogate without low"},
      {"\"a\tb\"", "raw tab in string"},
      {nul_in_string, "raw nul in string"},
      {"\"\xFF\"", "invalid utf-8 in string"},
      {R"({"a" 1})", "missing colon"},
      {"{1:2}", "non-string name"},
      {"'a'", "single quotes"},
      {"[1", "unterminated"},
  };
  for (const Case& c : cases) expect_invalid(c.in, c.why);
}

// Arrays and objects count against one shared limit: the alternating text is accepted at 127
// levels and refused at 128, just like the uniform ones.
TEST(ReadJson, NestingStopsAt127Levels) {
  for (Nest how : {Nest::Arrays, Nest::Objects, Nest::Alternating}) {
    EXPECT_TRUE(read_json(nested(127, how)).ok()) << static_cast<int>(how);
    expect_invalid(nested(128, how), "128 levels");
  }
  // The cause points at the bracket that went one level too far, skipping brackets in strings.
  const std::string text = "[\"[[[\"," + nested(127) + "]";
  auto v = read_json(text);
  ASSERT_FALSE(v.ok());
  // On a pointer, dynamic_cast gives null for another type instead of throwing, so the check that
  // follows must come before position() is used.
  auto* cause = dynamic_cast<const JsonErrorCause*>(v.error().source());
  ASSERT_NE(cause, nullptr);
  // The prefix takes 7 bytes, so the brackets of nested(127) stand at offsets 7 to 133. The outer
  // bracket is level 1, which makes the one at 133 level 128.
  EXPECT_EQ(cause->position(), 7u + 126u);
}

// The kind and message given by the caller replace the defaults, while the JsonErrorCause stays
// attached as the source.
TEST(ReadJson, CallersChooseTheirKindAndMessage) {
  auto v = read_json("{", ErrorKind::Corrupt, "invalid payload json");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(v.error().message(), "invalid payload json");
  EXPECT_NE(dynamic_cast<const JsonErrorCause*>(v.error().source()), nullptr);
}

TEST(ReadJson, TextsBeyondTheScratchAreaRead) {
  JsonObject obj;
  for (int i = 0; i < 3000; ++i) obj.insert_or_assign("key" + std::to_string(i), JsonValue(std::string(10, 'v')));
  const std::string text = to_json_text(JsonValue(obj));
  // Members take at least 20 bytes each, about 60000 in total. The check guards the test itself:
  // with a smaller text it would pass without leaving the scratch area.
  ASSERT_GT(text.size(), 32u * 1024);
  auto v = read_json(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, JsonValue(obj));
  // A small text afterwards still reads from the scratch area.
  EXPECT_EQ(to_json_text(*read_json(R"({"y":1,"x":2})")), R"({"x":2,"y":1})");
}

TEST(ReadJson, DamagedTextNeverCrashesAndWhatReadsIsStable) {
  const std::string base =
      R"({"name":"sensor \"7\"","tags":["a","b"],"v":[1,-2,3.5,1e300,null,true],)"
      R"("nested":{"x":{"y":[{"z":"\u00e9\n"}]}},"n":18446744073709551615})";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 5000; ++i) {
    // The + 1 lets the full length be drawn, so the uncut text takes part too, as does the empty
    // one.
    std::string text = base.substr(0, rng() % (base.size() + 1));
    // Up to three bytes are overwritten. The check for an empty text also prevents a remainder by
    // zero in the body.
    for (int flips = rng() % 4; flips > 0 && !text.empty(); --flips) {
      text[rng() % text.size()] = static_cast<char>(rng());
    }
    auto v = read_json(text);
    if (!v.ok()) continue;
    // Whatever reads writes a text that reads back to the same value.
    const std::string out = to_json_text(*v);
    auto again = read_json(out);
    ASSERT_TRUE(again.ok()) << out;
    // Comparing the written texts also tells -0.0 from 0.0, which == on doubles would not.
    ASSERT_EQ(to_json_text(*again), out);
  }
}

}  // namespace
}  // namespace qrl
