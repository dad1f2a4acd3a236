/*
 * Checks the JSON writer from its pieces up to whole values. Number formatting is compared with a
 * fixed table and, for random doubles, with the standard library's from_chars and to_chars; string
 * escaping is compared with a simple byte-wise escaper kept in the test. The write functions
 * append to a buffer owned by the caller, so several tests start with bytes already in it and
 * check that these survive. Whole values are written into both a std::string and a byte vector,
 * which must agree.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qrl {
namespace {

// The end of the text comes from what format_json_f64 returns, so no terminator in the buffer is
// relied on.
std::string f64_text(double v) {
  char buf[kJsonF64TextMax];
  return std::string(buf, format_json_f64(v, buf));
}

// The lower bound belongs to the plain range and the upper one does not: 1e-5 gives 0.00001, but
// 1e16 gives 1e+16. Doubles just under 1e16 are 2 apart, so 9999999999999998.0 is the last plain
// one. JSON has no form for NaN or the infinities, so they become null.
TEST(FormatJsonF64, PlainBetweenTenToTheMinusFiveAndSixteenElseScientific) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {1.2345e-5, "0.000012345"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(FormatJsonF64, EveryFiniteDoubleReadsBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bits rather than random values spread the samples over the whole exponent range, tiny
    // and huge numbers alike. Patterns that are NaN or infinite are skipped, since they are
    // written as null and cannot be read back.
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = f64_text(v);
    ASSERT_LE(text.size(), kJsonF64TextMax);
    // Always recognisably a float: a point or an exponent.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // from_chars stops at the first character it cannot use and still reports success, so reaching
    // the end shows that the whole text is one number.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Comparing bytes rather than using == makes the sign of zero count.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// In the plain range the text is the shortest fixed form, with ".0" added to integral values.
TEST(FormatJsonF64, PlainRangeMatchesTheShortestFixedForm) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2) {
      // Short decimals, as data mostly holds them.
      v = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 12));
    } else {
      // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^0 down to 2^-89
      // spreads the values from about 9e15 to far below 1e-5.
      v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 90));
    }
    // Keeps to the plain range. This also drops zero, which the first branch can produce and the
    // fixed table covers.
    if (v < 1e-5 || v >= 1e16) continue;
    char buf[400];
    std::string expect(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    // to_chars writes an integral double such as 100 without a point; the writer adds ".0" so that
    // it reads back as a float.
    if (expect.find('.') == std::string::npos) expect += ".0";
    ASSERT_EQ(f64_text(v), expect);
    ASSERT_EQ(f64_text(-v), "-" + expect);
  }
}

TEST(WriteJson, EscapesOnlyWhatJsonRequires) {
  const std::string long_run(20, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"tab and U+0001", "a\tb\x01", R"("a\tb\u0001")"},
      {"short escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"quote and reverse solidus", "\"\\", R"("\"\\")"},
      {"other controls", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"left alone", "/\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"escapes past whole clean words", long_run + "\"" + long_run + "\n",
       "\"" + long_run + "\\\"" + long_run + "\\n\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_string(c.in, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// Every length up to a few words, with each byte that needs an escape at every position: the
// word-wise copies of short texts and of tails must give what a byte-wise escaper gives.
TEST(WriteJson, EscapesAtEveryPositionOfShortAndLongTexts) {
  auto reference = [](std::string_view in) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : in) {
      // Where char is signed, a byte such as 0x80 would be negative, pass the c < 0x20 test and be
      // wrongly escaped.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            // The two hex digits are the high and low half of the byte: 0x1f gives 1 and f.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  for (size_t len = 0; len <= 26; ++len) {
    const std::string clean = std::string("abcdefghijklmnopqrstuvwxyz\xC3\xA9").substr(0, len);
    std::string out;
    write_json_string(clean, out);
    ASSERT_EQ(out, reference(clean)) << len;
    for (size_t at = 0; at < len; ++at) {
      // The set includes both sides of the limits: 0x1f is the last control byte to be escaped and
      // the space after it the first that is not, while 0x7f and 0x80 must be left alone.
      for (const char special : {'"', '\\', '\x01', '\x1f', '\n', '\x7f', '\x80', ' '}) {
        std::string in = clean;
        in[at] = special;
        // Text already in the buffer must survive, and it also moves the place where writing
        // starts.
        out = "prefix";
        write_json_string(in, out);
        ASSERT_EQ(out, "prefix" + reference(in)) << len << " " << at << " " << int(special);
      }
    }
  }
}

TEST(WriteJson, CompactWithMembersInNameOrder) {
  JsonObject inner;
  // Names go in out of order here and below, so sorted output shows that the order comes from the
  // object and not from the calls.
  inner.insert_or_assign("z", JsonValue(true));
  inner.insert_or_assign("a", JsonValue(nullptr));
  JsonObject obj;
  obj.insert_or_assign("b", JsonValue(JsonArray{JsonValue(1), JsonValue(-2), JsonValue(0.5), JsonValue(false)}));
  obj.insert_or_assign("a", JsonValue(inner));
  obj.insert_or_assign("c", JsonValue(JsonArray{}));
  obj.insert_or_assign("d", JsonValue(JsonObject{}));
  obj.insert_or_assign("e", JsonValue(std::numeric_limits<uint64_t>::max()));
  obj.insert_or_assign("f", JsonValue(std::numeric_limits<int64_t>::min()));
  const std::string expect =
      R"({"a":{"a":null,"z":true},"b":[1,-2,0.5,false],"c":[],"d":{},)"
      R"("e":18446744073709551615,"f":-9223372036854775808})";
  EXPECT_EQ(to_json_text(JsonValue(obj)), expect);

  // Appends after what the buffer holds, in either buffer type.
  std::string s = "prefix:";
  write_json(JsonValue(obj), s);
  EXPECT_EQ(s, "prefix:" + expect);
  std::vector<uint8_t> bytes = {'>'};
  write_json(JsonValue(obj), bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">" + expect);
}

TEST(WriteJson, GrowsFromAnEmptyBufferForLongTexts) {
  JsonArray arr;
  // Bytes 0 to 31 all need escapes, so the output is far longer than the strings. For i = 33 the
  // string is 33 bytes of 0x01, which take 6 bytes each and with the quotes 200. Every fiftieth
  // string is empty.
  for (int i = 0; i < 5000; ++i) arr.emplace_back(std::string(i % 50, static_cast<char>(i % 32)));
  std::vector<uint8_t> bytes;
  write_json(JsonValue(arr), bytes);
  std::string s;
  write_json(JsonValue(arr), s);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), s);
  EXPECT_EQ(s.front(), '[');
  EXPECT_EQ(s.back(), ']');
}

TEST(WriteJson, PiecesAppendExactlyToABufferWithSpareRoom) {
  std::string out;
  // With this much spare capacity the pieces need not grow the buffer, yet each must leave its
  // size at exactly what it wrote; otherwise the next comma would land after stray bytes.
  out.reserve(1 << 16);
  out = "[";
  write_json_u64(0, out);
  out += ',';
  write_json_u64(std::numeric_limits<uint64_t>::max(), out);
  out += ',';
  write_json_string("t\x01", out);
  out += ',';
  write_json(JsonValue(-1.5), out);
  out += ']';
  EXPECT_EQ(out, R"([0,18446744073709551615,"t\u0001",-1.5])");
}

}  // namespace
}  // namespace qrl
