// The one-pass writer of simple texts against the reader followed by the writer.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json_canonical.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace qrl {
namespace {

// Whether the one-pass writer took `text`; when it did, its output must be the reference's.
bool agrees(const std::string& text) {
  std::string out = "prefix";
  const bool simple = write_simple_json_canonical(text, out);
  if (!simple) {
    EXPECT_EQ(out, "prefix") << text;
    return false;
  }
  auto value = read_json(text);
  EXPECT_TRUE(value.ok()) << text;
  if (!value.ok()) return true;
  EXPECT_EQ(out, "prefix" + to_json_text(*value)) << text;
  return true;
}

TEST(JsonCanonicalTest, TakesSimpleTextsAndLeavesTheRest) {
  struct Case {
    const char* text;
    bool simple;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", true},
      {" { \"a\" :\t1 ,\n\"b\" : [ ] , \"c\":{ } }\r\n", true},
      {R"({"a":-12,"b":123456789012345678,"c":-123456789012345678})", true},
      {R"({"a":12.75,"b":-0.0,"c":1e2,"d":1E+2,"e":2.5e-3,"f":0.1,"g":0e5,"h":1.0})", true},
      {R"({"a":1.7976931348623157e308,"b":2.2250738585072014e-308})", true},
      {"{\"\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\",\"\xc3\xa9t\xc3\xa9\":\"\x7f\"}", true},
      {R"([1,"x",{}])", true},
      {R"("just a string")", true},
      {R"({"":1,"A":2,"a":3,"aa":4})", true},
      // Names out of order and repeated, at several depths.
      {R"({"b":1,"a":2})", true},
      {R"({"a":1,"a":2})", true},
      {R"({"b":{"d":1,"c":2,"d":3},"a":[{"z":1,"y":{"q":1,"p":2}}],"a":3,"c":0})", true},
      {R"({"ab":1,"a":2,"":3,"b":[],"a":{"y":1,"x":2}})", true},
      // Left to the reader: escapes, numbers at the edges.
      {R"({"a\n":1})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":-0})", false},
      {R"({"a":1234567890123456789})", false},
      {R"({"a":1e309})", false},
      {R"({"a":1e-400})", false},
      {R"({"a":4.9e-324})", false},
      // Not JSON at all.
      {"", false},
      {"   ", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {R"({"a":+1})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a":"x)", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xc0\x80\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":1}\xff", false},
      {R"([1 2])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agrees(c.text), c.simple) << c.text;
}

TEST(JsonCanonicalTest, RepeatedShapesWithOtherOrders) {
  // Objects alike in what the writer remembers of their order (as many names, of the same
  // lengths, first and last bytes) but ordered otherwise inside, each after the other, the
  // same object twice, and equal names (the last one kept).
  for (const int n : {9, 40, 300}) {
    for (const int round : {0, 1, 1, 2, 3, 4, 4, 0}) {
      std::string text = "{";
      for (int i = 0; i < n; ++i) {
        if (i != 0) text += ',';
        const int middle = round == 4 && i % 5 == 0 ? 0 : (i * (round + 3) + round) % 26;
        text += "\"constant";
        text += static_cast<char>('a' + middle);
        text += static_cast<char>('a' + (round == 4 && i % 5 == 0 ? 0 : i % 26));
        text += "constant\":" + std::to_string(i);
      }
      text += "}";
      EXPECT_TRUE(agrees(text)) << n << " members, round " << round;
    }
  }
}

TEST(JsonCanonicalTest, NestingUpToItsLimit) {
  for (size_t depth : {1u, 99u, 100u, 101u, 127u, 128u}) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(agrees(text), depth <= 100) << depth;
    text = "";
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1" + std::string(depth, '}');
    EXPECT_EQ(agrees(text), depth <= 100) << depth;
  }
}

// Random texts in the simple form (names repeated and out of order, numbers of every width),
// so that most are taken; each is compared with the reference.
void simple_value(std::mt19937_64& rng, int depth, std::string& out) {
  switch (depth > 4 ? 2 + rng() % 4 : rng() % 6) {
    case 0: {
      out += '{';
      const size_t n = rng() % 6;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += "\"k" + std::to_string(rng() % 8) + std::string(rng() % 3, 'z') + "\":";
        simple_value(rng, depth + 1, out);
      }
      out += '}';
      return;
    }
    case 1: {
      out += '[';
      const size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        simple_value(rng, depth + 1, out);
      }
      out += ']';
      return;
    }
    case 2: {
      const int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
      out += std::to_string(v);
      return;
    }
    case 3: {
      const double mant = static_cast<double>(static_cast<int64_t>(rng() >> 11)) / static_cast<double>(uint64_t{1} << (rng() % 60));
      char buf[64];
      std::snprintf(buf, sizeof buf, rng() % 2 ? "%.17g" : "%.3e", rng() % 2 ? mant : -mant);
      std::string s = buf;
      if (s.find_first_of(".e") == std::string::npos) s += ".5";
      out += s;
      return;
    }
    case 4:
      out += "\"s" + std::string(rng() % 20, 'q') + "\xc3\xa9\"";
      return;
    default:
      out += rng() % 2 ? "true" : "null";
      return;
  }
}

TEST(JsonCanonicalTest, RandomSimpleTexts) {
  std::mt19937_64 rng(424242);
  size_t taken = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    simple_value(rng, 0, text);
    if (agrees(text)) ++taken;
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 4000u);
}

}  // namespace
}  // namespace qrl
