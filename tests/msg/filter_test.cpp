/*
 * Runs filter expressions over one fixed data object and checks the answers from both ways of
 * matching: against an encoded document and against a message's JSON text. Both ways go through
 * the same table of expressions, so a difference between them shows up as a failed row. Other
 * tests compile malformed expressions and check the wording and byte offset of the error, match
 * against cut and bit-flipped documents, and confirm that stacked repetitions in a regular
 * expression do not compile. The two helpers that build the document and the filter record a
 * failure and still return a value, so the calling test carries on.
 */
#include "msg/filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "msg/message_encode.h"
#include "lite3/bridge.h"

namespace qrl {
namespace {

// The data text is spliced in unquoted, so it must be valid JSON by itself. A failed conversion is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value, and the
// caller then gets an empty vector.
std::vector<uint8_t> message_doc(const std::string& data) {
  auto doc = json_text_to_lite3(R"({"meta":{"tags":[]},"data":)" + data + "}",
                                quorlane_lite3_json_dec);
  EXPECT_TRUE(doc.ok()) << data;
  return doc.ok() ? std::move(doc).value() : std::vector<uint8_t>();
}

// If compiling fails, the fallback is the filter of an empty list, which passes every message. A
// later check that expects true can therefore still succeed, but the EXPECT here has already
// failed the test.
Filter compiled(std::vector<std::string_view> exprs) {
  Result<Filter> f = Filter::compile(exprs);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message().value_or(""));
  if (!f.ok()) return std::move(Filter::compile({}).value());
  return std::move(f).value();
}

// Holds one member for each kind of value the table asks about. The number in big is 2^64 - 1,
// above the signed 64-bit maximum, so a comparison made in int64_t would get it wrong; nil is
// present but null, unlike a name that is absent.
const char* kData = R"({"level":"error","n":5,"f":2.5,"big":18446744073709551615,"neg":-3,
  "ok":true,"nil":null,"user":{"id":42,"name":"Ann Lee"},"items":[{"sku":"A-1"},{"sku":"B-2"}],
  "a b":"spaced","tags":["x","y"],"empty":""})";

// One row of the table: an expression and whether kData passes it. Values of different kinds are
// unequal and unordered, not errors: .n == "5" and .n > "4" are both false. A path that leads
// nowhere reads as null: items has two elements, so [-1] is the second, while [-3] falls before
// the first and equals null.
struct Case {
  const char* expr;
  bool passes;
};

// What each operator makes of each kind of value, missing ones included.
const Case kCases[] = {
    {R"(.level == "error")", true},
    {R"(.level != "error")", false},
    {R"(.level == "err")", false},
    {R"(.missing == null)", true},
    {R"(.missing != 1)", true},
    {R"(.nil == null)", true},
    {R"(has(.nil))", true},
    {R"(has(.missing))", false},
    {R"(has(.user.id))", true},
    {R"(has(.user.id.deeper))", false},
    {R"(has(.))", true},
    {R"(.n == 5)", true},
    {R"(.n == 5.0)", true},
    {R"(.n > 4.5)", true},
    {R"(.n >= 5)", true},
    {R"(.n < 5)", false},
    {R"(.n <= 5)", true},
    {R"(.f > 2)", true},
    {R"(.f < 2.6)", true},
    {R"(.neg < 0)", true},
    {R"(.neg == -3)", true},
    {R"(.big == 18446744073709551615)", true},
    {R"(.big > 9223372036854775807)", true},
    {R"(.ok == true)", true},
    {R"(.ok == false)", false},
    {R"(.ok == 1)", false},
    {R"(.n == "5")", false},
    {R"(.n > "4")", false},
    {R"(.level > 5)", false},
    {R"(.level > "d")", true},
    {R"(.level < "errora")", true},
    {R"(.user.id == 42)", true},
    {R"(.user.name ~ "^Ann")", true},
    {R"(.user.name ~ "lee")", false},
    {R"(.user.name ~ "L(e|i)e$")", true},
    {R"(.n ~ "5")", false},
    {R"(.items[0].sku == "A-1")", true},
    {R"(.items[1].sku == "B-2")", true},
    {R"(.items[-1].sku == "B-2")", true},
    {R"(.items[-3].sku == null)", true},
    {R"(.items[2] == null)", true},
    {R"(.["a b"] == "spaced")", true},
    {R"(."a b" == "spaced")", true},
    {R"(.user["name"] == "Ann Lee")", true},
    {R"(.tags[1] == "y")", true},
    {R"(.user == null)", false},
    {R"(.user != 1)", true},
    {R"(.level[0] == null)", true},
    {R"(.n.x == null)", true},
    {R"(.empty == "")", true},
    {R"(.n == 5 and .ok == true)", true},
    {R"(.n == 5 and .ok == false)", false},
    {"  .n\t==5  ", true},
};

TEST(Filter, EachOperatorOnEachKindOfValue) {
  const std::vector<uint8_t> doc = message_doc(kData);
  for (const Case& c : kCases) {
    Filter f = compiled({c.expr});
    Result<bool> r = f.matches_document(doc);
    // A comparison between kinds has to be an ordinary false, not an error, so each row must give
    // a value before that value is compared.
    ASSERT_TRUE(r.ok()) << c.expr;
    EXPECT_EQ(r.value(), c.passes) << c.expr;
  }
}

// The list is joined as if by 'and': one false expression is enough to reject the message, and an
// empty list rejects nothing.
TEST(Filter, AllExpressionsMustHoldAndNoneMeansEverything) {
  const std::vector<uint8_t> doc = message_doc(kData);
  EXPECT_TRUE(compiled({".n == 5", ".ok == true"}).matches_document(doc).value());
  EXPECT_FALSE(compiled({".n == 5", ".ok == false"}).matches_document(doc).value());
  EXPECT_TRUE(compiled({}).matches_document(doc).value());
}

TEST(Filter, MessageJsonTextGivesTheSameAnswers) {
  // Paths start inside data, so .n finds data.n here just as in the encoded document. The meta,
  // seq and time members around it must not change an answer.
  const std::string text = std::string(R"({"data":)") + kData +
                           R"(,"meta":{"tags":[]},"seq":1,"time":"2024-01-01T00:00:00Z"})";
  for (const Case& c : kCases) {
    Result<bool> r = compiled({c.expr}).matches_message_json(text);
    ASSERT_TRUE(r.ok()) << c.expr;
    EXPECT_EQ(r.value(), c.passes) << c.expr;
  }
  // Big enough to need more room than the first buffer.
  const std::string big = R"({"data":{"s":")" + std::string(100000, 'x') + R"(","k":1}})";
  EXPECT_TRUE(compiled({".k == 1"}).matches_message_json(big).value());
  // Valid JSON without a data member is a Usage error, not a filter that simply fails to match.
  // For the unclosed object below, only the failure itself is checked.
  Result<bool> bad = compiled({".k == 1"}).matches_message_json(R"({"nodata":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Usage);
  EXPECT_FALSE(compiled({".k == 1"}).matches_message_json("{").ok());
}

// Offsets count from 0, while the message text counts bytes from 1: in ".level = 1" the = sign has
// offset 7 and is reported as "at byte 8".
struct BadCase {
  const char* expr;
  const char* says;  // part of the message
  uint64_t offset;   // the byte the message points at, from 0
};

TEST(Filter, BadExpressionsSayWhereAndWhatWasExpected) {
  // An expression may appear in several rows, each checking another part of its message. When the
  // text ends too early the offset is its length, as with ".level" and 6. Spaces are passed over
  // before the error is placed: in ".a[1 == 1" it points at the = sign at 5, not at the space at
  // 4.
  const BadCase cases[] = {
      {"level == 1", "expected a path such as .level", 0},
      {".level = 1", "expected an operator: ==, !=, <, <=, >, >= or ~ at byte 8", 7},
      {".level = 1", "a single = does not compare", 7},
      {".level", "found its end", 6},
      {".level ==", "expected a value", 9},
      {".level == error", "put text in double quotes", 10},
      {".level == [1]", "arrays and objects are not compared", 10},
      {".level == \"x", "a string closed by", 10},
      {".n == 1.", "expected a JSON number", 6},
      {".n == 1 or .m == 2", "expected 'and' or the end", 8},
      {".n == 1 and", "expected a path", 11},
      {".a. == 1", "a member name after '.'", 3},
      {"..a == 1", "a member name after '.'", 1},
      {".a[x] == 1", "an array index", 3},
      {".a[1 == 1", "expected ']'", 5},
      {"has .a", "'(' after has", 4},
      {"has(.a", "')' closing has(", 6},
      {".a ~ 1", "a string holding a regular expression", 5},
      {".a ~ \"(\"", "a POSIX extended regular expression", 5},
  };
  for (const BadCase& c : cases) {
    std::vector<std::string_view> exprs{c.expr};
    Result<Filter> f = Filter::compile(exprs);
    ASSERT_FALSE(f.ok()) << c.expr;
    EXPECT_EQ(f.error().kind(), ErrorKind::Usage);
    const std::string m = f.error().message().value_or("");
    EXPECT_NE(m.find(c.says), std::string::npos) << c.expr << " -> " << m;
    // The message must also quote the whole expression, which tells the user which one of several
    // was refused.
    EXPECT_NE(m.find(std::string("'") + c.expr + "'"), std::string::npos) << m;
    EXPECT_EQ(f.error().offset(), std::optional<uint64_t>(c.offset)) << c.expr << " -> " << m;
  }
}

// Truncated and flipped documents, as a frame being overwritten can look, are refused or read,
// never read outside their bytes (the sanitizer build watches).
TEST(Filter, DamagedDocumentsAreSafe) {
  const std::vector<uint8_t> doc = message_doc(kData);
  // Between them these reach a nested string, an array counted from its end and an array element
  // by its index.
  Filter f = compiled({R"(.user.name ~ "Ann")", ".items[-1].sku == 1", "has(.tags[1])"});
  for (size_t n = 0; n < doc.size(); n += 7) {
    // Each cut gets a vector of its own, so a read past the shortened end leaves the vector's
    // bytes instead of landing in the rest of the document. The first round, with n at 0, gives an
    // empty one.
    std::vector<uint8_t> cut(doc.begin(), doc.begin() + static_cast<long>(n));
    Result<bool> r = f.matches_document(cut);
    // Success is accepted too, since damage may miss what the filter reads; a failure has to be
    // Corrupt.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    }
  }
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(24);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bent = doc;
    // Flips one bit at each of three places. Places may coincide, and the same bit flipped twice
    // is restored.
    for (int k = 0; k < 3; ++k) bent[rng() % bent.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    Result<bool> r = f.matches_document(bent);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    }
  }
  Result<bool> empty = f.matches_document({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), std::optional<std::string>("damaged message document"));
}

// The C library's regex compiler copies each repeated part; stacked repetitions would take
// gigabytes, so such expressions are refused at compile time.
TEST(FilterLimits, StackedRepetitionsAreRefused) {
  // Nested counts multiply: (x{999}){999} stands for 999 * 999 = 998001 copies of x. The other
  // patterns put one repetition operator directly on another.
  for (const char* expr : {".a ~ \"x+++++++++++++++++++++++++++++++++\"", ".a ~ \"(x{999}){999}\"",
                           ".a ~ \"J^t*;*++++++++r.lid .i E*0nd2=E*0\"", ".a ~ \"x{2}*\"", ".a ~ \"x*?\""}) {
    EXPECT_FALSE(Filter::compile(std::vector<std::string_view>{expr}).ok()) << expr;
  }
}

}  // namespace
}  // namespace qrl
