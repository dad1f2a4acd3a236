// The one-pass reader of message texts against the reader it replaced (read into a value, write
// again, compare): both must take exactly the same texts and give the same parts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "json/json_value.h"
#include "msg/message_reader.h"
#include "msg/message_text.h"
#include "support/message_reader_reference.h"

namespace qrl {
namespace {

// Compares the two readers on one text; returns whether they took it.
bool expect_same_as_reference(const std::string& text) {
  // Both readers get the same text, and the reference's answer stands in for a hand-written
  // expectation, so random texts can be checked as well.
  const Result<MessageParts> ours = read_message_text(text);
  const Result<MessageParts> want = reference::read_message_text(text);
  // A disagreement is recorded without ending the function, so the caller still gets a verdict and
  // later texts still run.
  EXPECT_EQ(ours.ok(), want.ok()) << (ours.ok() ? "took" : "refused") << " what the reference "
                                  << (want.ok() ? "takes" : "refuses") << ": " << text;
  // Every refusal must carry this one kind and message, whatever was wrong in the text. The
  // reference's own error is not compared.
  if (!ours.ok()) {
    EXPECT_EQ(ours.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(ours.error().message().value_or(""), "not a message text");
    return false;
  }
  // Reached with a failed reference only after the mismatch above was recorded. There are no parts
  // in `want` to compare then, so the field checks must not run.
  if (!want.ok()) return true;
  EXPECT_EQ(ours->seq, want->seq) << text;
  // The time is checked twice, as a number and as text, since the parts carry both.
  EXPECT_EQ(ours->time_ns, want->time_ns) << text;
  EXPECT_EQ(ours->time, want->time) << text;
  EXPECT_EQ(ours->tags, want->tags) << text;
  EXPECT_EQ(ours->data, want->data) << text;
  return true;
}

// Each piece is pasted in as it stands, so a broken piece gives a broken text in an otherwise
// correct envelope. The tags come without their brackets: `""` gives `"tags":[]`, and the default
// gives `"tags":["t"]`.
std::string envelope(const std::string& data, const std::string& tags = R"("t")",
                     const std::string& seq = "7", const std::string& time = R"("2000-02-29T12:34:56.5Z")") {
  return "{\"data\":" + data + ",\"meta\":{\"tags\":[" + tags + "]},\"seq\":" + seq + ",\"time\":" + time + "}";
}

// Writes all openings, then all closings: 2 levels of `[` and `]` give `[[]]`. With `{"a":` as the
// opening, the innermost member has no value, so the caller must insert one after the last
// opening.
std::string nested(size_t levels, const std::string& open, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// The verdict is written by hand, so a mistake that both readers share still fails the test.
struct Case {
  std::string text;
  bool taken;
};

// Every kind of value and each way its text can differ from the writer's, in the data, the
// tags, the sequence number, the time and the envelope around them.
TEST(MessageReaderDiffTest, EdgeCasesMatchTheReference) {
  const std::string good = envelope(R"({"a":1})");
  // Raw strings keep a backslash for the reader to see, while plain literals put the byte itself
  // into the text. In the mixed nesting rows `{"a":` is 5 bytes, so `124 * 5` is the spot after
  // the last opening. The inserted `{}` adds a level and the outer bracket another: 124 + 1 + 1 =
  // 126, which is taken, while 125 openings give 127, which is refused.
  std::vector<Case> cases = {
      // The data: an object or an array, nothing else.
      {envelope("{}"), true}, {envelope("[]"), true}, {envelope("1"), false}, {envelope(R"("s")"), false},
      {envelope("null"), false}, {envelope("true"), false},
      {envelope("[null,true,false]"), true}, {envelope("[nul]"), false}, {envelope("[True]"), false},
      // Integers: as the reader's integer kinds hold them, written back the same.
      {envelope("[0]"), true}, {envelope("[-0]"), false}, {envelope("[00]"), false}, {envelope("[01]"), false},
      {envelope("[-1]"), true}, {envelope("[+1]"), false}, {envelope("[123456789012345678]"), true},
      {envelope("[18446744073709551615]"), true}, {envelope("[18446744073709551616]"), false},
      {envelope("[-9223372036854775808]"), true}, {envelope("[-9223372036854775809]"), false},
      {envelope("[100000000000000000000]"), false},
      // Doubles: the shortest text that reads back, plain in [1e-5, 1e16), else with an exponent.
      {envelope("[0.0]"), true}, {envelope("[-0.0]"), true}, {envelope("[0.00]"), false},
      {envelope("[1.0]"), true}, {envelope("[1.00]"), false}, {envelope("[1.]"), false}, {envelope("[.5]"), false},
      {envelope("[-1.5]"), true}, {envelope("[0.1]"), true}, {envelope("[0.30000000000000004]"), true},
      {envelope("[0.3000000000000000444]"), false}, {envelope("[21.375]"), true},
      {envelope("[1.5e-7]"), true}, {envelope("[1.5E-7]"), false}, {envelope("[1.5e-07]"), false},
      {envelope("[0.00000015]"), false}, {envelope("[1e+16]"), true}, {envelope("[1e16]"), false},
      {envelope("[1.0e+16]"), false}, {envelope("[10000000000000000.0]"), false},
      {envelope("[9999999999999998.0]"), true}, {envelope("[0.00001]"), true}, {envelope("[1e-05]"), false},
      {envelope("[9.9e-6]"), true}, {envelope("[1e0]"), false}, {envelope("[0.1e1]"), false},
      {envelope("[1.7976931348623157e+308]"), true}, {envelope("[1.8e+308]"), false},
      {envelope("[2.2250738585072014e-308]"), true}, {envelope("[1e-400]"), false}, {envelope("[1e400]"), false},
      {envelope("[1e+99999999999]"), false}, {envelope("[-]"), false}, {envelope("[1e]"), false},
      {envelope("[1e+]"), false},
      // Strings: valid UTF-8, and exactly the writer's escapes.
      {envelope(R"(["a","/"])"), true}, {envelope(R"(["\"\\"])"), true}, {envelope(R"(["\/"])"), false},
      {envelope(R"(["\b\f\n\r\t"])"), true}, {envelope(R"(["\u0008"])"), false}, {envelope(R"(["\u0000"])"), true},
      {envelope(R"(["\u001f"])"), true}, {envelope(R"(["\u001F"])"), false}, {envelope(R"(["\u0020"])"), false},
      {envelope(R"(["\u0041"])"), false}, {envelope(R"(["\u00e9"])"), false}, {envelope(R"(["\u0022"])"), false},
      {envelope(R"(["\ud83d\ude00"])"), false}, {envelope(R"(["\u00"])"), false}, {envelope(R"(["\x"])"), false},
      {envelope(R"(["\)"), false}, {envelope("[\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"]"), true},
      {envelope("[\"\x01\"]"), false}, {envelope("[\"\xff\"]"), false}, {envelope("[\"\xc3\"]"), false},
      {envelope("[\"\xed\xa0\x80\"]"), false}, {envelope("[\"\xc0\x80\"]"), false},
      {envelope("[\"\xf4\x90\x80\x80\"]"), false}, {envelope(R"(["abc])"), false},
      {envelope(R"(["a long string past one word of \"eight\" bytes"])"), true},
      // Members: names in ascending byte order of what they read as, each once.
      {envelope(R"({"a":1,"b":2})"), true}, {envelope(R"({"b":1,"a":2})"), false},
      {envelope(R"({"a":1,"a":2})"), false}, {envelope(R"({"a":1,"ab":2})"), true},
      {envelope(R"({"ab":1,"a":2})"), false}, {envelope(R"({"":1,"a":2})"), true},
      {envelope(R"({"Z":1,"a":2})"), true}, {envelope(R"({"a":1,"Z":2})"), false},
      {envelope(R"({"\n":1,"A":2})"), true}, {envelope(R"({"A":1,"\n":2})"), false},
      {envelope(R"({"\u0001":1,"\n":2})"), true}, {envelope(R"({"\"":1,"\\":2})"), true},
      {envelope(R"({"\\":1,"\"":2})"), false}, {envelope(R"({"\n":1,"\n":2})"), false},
      {envelope("{\"z\":1,\"\xc3\xa9\":2}"), true}, {envelope("{\"\xc3\xa9\":1,\"z\":2}"), false},
      {envelope(R"({"a":{"b":1,"a":2}})"), false}, {envelope(R"({"b":{"y":1,"z":2},"c":[{"a":0}]})"), true},
      // Punctuation and whitespace.
      {envelope(R"({"a":1,})"), false}, {envelope("{,}"), false}, {envelope(R"({"a"})"), false},
      {envelope(R"({"a":})"), false}, {envelope("{a:1}"), false}, {envelope("[1,]"), false},
      {envelope("[,1]"), false}, {envelope("[1 ]"), false}, {envelope(R"({"a": 1})"), false},
      {envelope(R"({"a" :1})"), false}, {envelope("{ }"), false}, {envelope("[\n]"), false},
      {envelope("[1"), false}, {envelope("{\"a\":1"), false}, {envelope("[1]]"), false},
      // Nesting: the whole text is one level, so the data holds 126 levels at most.
      {envelope(nested(126, "[", "]")), true}, {envelope(nested(127, "[", "]")), false},
      {envelope("[" + nested(124, "{\"a\":", "}").insert(124 * 5, "{}") + "]"), true},
      {envelope("[" + nested(125, "{\"a\":", "}").insert(125 * 5, "{}") + "]"), false},
      // Tags: strings in the writer's form, in any order, equal ones kept.
      {envelope("{}", ""), true}, {envelope("{}", R"("b","a","a","")"), true},
      {envelope("{}", R"("q\"uote","tab\tline","\u0001")"), true}, {envelope("{}", R"("a",)"), false},
      {envelope("{}", R"(,"a")"), false}, {envelope("{}", "1"), false}, {envelope("{}", R"(["a"])"), false},
      {envelope("{}", R"("\u0041")"), false}, {envelope("{}", R"("a" )"), false}, {envelope("{}", "\"\xff\""), false},
      {envelope("{}", "\"\t\""), false},
      // The sequence number: an unsigned 64-bit integer.
      {envelope("{}", "", "0"), true}, {envelope("{}", "", "18446744073709551615"), true},
      {envelope("{}", "", "18446744073709551616"), false}, {envelope("{}", "", "07"), false},
      {envelope("{}", "", "-7"), false}, {envelope("{}", "", "-0"), false}, {envelope("{}", "", "7.0"), false},
      {envelope("{}", "", "7e0"), false}, {envelope("{}", "", ""), false}, {envelope("{}", "", R"("7")"), false},
      // The time: the timestamp's own text.
      {envelope("{}", "", "1", R"("1970-01-01T00:00:00Z")"), true},
      {envelope("{}", "", "1", R"("2554-07-21T23:34:33.709551615Z")"), true},
      {envelope("{}", "", "1", R"("2554-07-21T23:34:33.709551616Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29T12:34:56.50Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29t12:34:56.5Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29T12:34:56.5z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29 12:34:56.5Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29T13:34:56.5+01:00")"), false},
      {envelope("{}", "", "1", R"("2000-02-29")"), false}, {envelope("{}", "", "1", R"("x")"), false},
      {envelope("{}", "", "1", R"("\u0032000-02-29T12:34:56.5Z")"), false},
      {envelope("{}", "", "1", R"("1969-12-31T23:59:59Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-30T00:00:00Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29T12:34:60Z")"), false},
      {envelope("{}", "", "1", R"("2000-02-29T12:34:56.5Z)"), false}, {envelope("{}", "", "1", "12"), false},
      // The envelope: these bytes, in this order, and nothing around them.
      {good, true}, {"", false}, {"{}", false}, {"[]", false}, {" " + good, false}, {good + " ", false},
      {good + "x", false}, {good + std::string(1, '\0'), false}, {good.substr(0, good.size() - 1), false},
      {R"({"meta":{"tags":[]},"data":{},"seq":7,"time":"2000-02-29T12:34:56.5Z"})", false},
      {R"({"data":{},"data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})", false},
      {R"({"data":{},"meta":{"tags":[],"x":1},"seq":7,"time":"2000-02-29T12:34:56.5Z"})", false},
      {R"({"data":{},"meta":{},"seq":7,"time":"2000-02-29T12:34:56.5Z"})", false},
      {R"({"data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56.5Z","x":0})", false},
      {R"({"data":{},"meta":{"tags":[]},"seq":7})", false},
      {R"({ "data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})", false},
  };
  // Two checks for each row: the readers agree with each other, and our reader's verdict is the
  // one written in the table.
  for (const Case& c : cases) {
    const bool taken = expect_same_as_reference(c.text);
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

// Random values as the library writes them, in random messages.
class MessageMaker {
 public:
  // The seed fixes the generator's numbers, but how a distribution maps them is left to the
  // standard library, so another library may yield other messages from the same seed.
  explicit MessageMaker(uint32_t seed) : rng_(seed) {}

  std::string text() {
    Message m;
    // One message in four gets any 32-bit number, the others one below 1000, so both short and
    // long digit runs appear.
    m.seq = pick(4) == 0 ? rng_() : pick(1000);
    char time[kTimestampTextMax];
    // One time in eight lies within 2 ns of the largest 64-bit value, which is in the year 2554.
    // The others are 64 random bits shifted right by 0 to 11. A shift of 11 leaves 53 bits, about
    // 104 days, so such times fall early in 1970.
    const uint64_t ns = pick(8) == 0 ? ~uint64_t{0} - pick(3) : (uint64_t{rng_()} << 32 | rng_()) >> pick(12);
    m.time.assign(time, format_ts_to(ns, time));
    // The count is drawn once, when the loop starts, giving 0 to 3 tags. Empty and equal tags can
    // occur.
    for (size_t n = pick(4); n > 0; --n) m.meta.tags.push_back(string());
    // Only an object or an array may stand as the data, so a scalar is never drawn at the top.
    m.data = pick(2) == 0 ? object(0) : array(0);
    std::string out;
    write_message_json(m, out);
    return out;
  }

 private:
  // Gives 0 to n - 1 with equal chance. `n` must be at least 1, because 0 - 1 wraps to the largest
  // `size_t`.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Joins 0 to 4 pieces. Each multi-byte character is one whole piece, so any joining stays valid
  // UTF-8 while still mixing quotes, backslashes and control bytes.
  std::string string() {
    // The zero byte is built with an explicit length, since a literal `"\0"` would convert to an
    // empty string.
    static const std::vector<std::string> pieces = {"a", "b", "z", "A", "0", " ", "\"", "\\", "/", "\n", "\t",
                                                    std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9",
                                                    "\xf0\x9f\x98\x80", "\xe2\x82\xac", "long piece of text"};
    std::string s;
    for (size_t n = pick(5); n > 0; --n) s += pieces[pick(pieces.size())];
    return s;
  }

  JsonValue scalar() {
    // Cases 6 and 7 both fall to the default, so a string is twice as likely as any other kind.
    switch (pick(8)) {
      case 0:
        return JsonValue(nullptr);
      case 1:
        return JsonValue(pick(2) == 0);
      case 2:
        return JsonValue(uint64_t{rng_()} << 32 | rng_());
      case 3:
        // The draw is 0 to 1048575, so the value runs from -1 down to -1048576 and is never zero.
        // The cast comes before the minus because `size_t` is unsigned.
        return JsonValue(-static_cast<int64_t>(pick(1u << 20)) - 1);
      case 4: {
        // Any finite double, from its bits.
        const uint64_t bits = uint64_t{rng_()} << 32 | rng_();
        double d;
        // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer
        // cast would.
        std::memcpy(&d, &bits, sizeof d);
        // JSON has no number for infinity or NaN, so those bit patterns are replaced by 0.5.
        return std::isfinite(d) ? JsonValue(d) : JsonValue(0.5);
      }
      case 5:
        // Gives decimals of at most three places from -100 to 99.999: a draw of 121375 becomes
        // 21375 / 1000 = 21.375. The signed cast keeps the subtraction from wrapping below zero.
        return JsonValue(static_cast<double>(static_cast<int64_t>(pick(200000)) - 100000) / 1000);
      default:
        return JsonValue(string());
    }
  }

  JsonValue value(size_t depth) {
    // Past depth 5 only scalars are made, which ends the recursion. Containers sit at depths 0 to
    // 6, seven levels at most, far below the nesting limit. Above that cutoff one value in six is
    // an object and one in six an array.
    const size_t kind = depth > 5 ? 2 : pick(6);
    if (kind == 0) return object(depth + 1);
    if (kind == 1) return array(depth + 1);
    return scalar();
  }

  JsonValue object(size_t depth) {
    JsonObject o;
    // A name drawn twice replaces the earlier value, so names stay unique and the object may end
    // up with fewer members than were drawn.
    for (size_t n = pick(6); n > 0; --n) o.insert_or_assign(string(), value(depth));
    return JsonValue(std::move(o));
  }

  JsonValue array(size_t depth) {
    JsonArray a;
    for (size_t n = pick(6); n > 0; --n) a.push_back(value(depth));
    return JsonValue(std::move(a));
  }

  // All draws share this one generator, so an extra draw anywhere changes every message after it.
  std::mt19937 rng_;
};

// Texts the library wrote, and those texts with bytes changed, dropped, added or moved: the
// changes land anywhere, mostly on a refusal, sometimes on another text of the writer's.
TEST(MessageReaderDiffTest, RandomMessagesAndMutationsMatchTheReference) {
  // The edits have their own generator, apart from the maker's, so changing how texts are mutated
  // leaves the messages themselves as they were.
  std::mt19937 rng(20261225);
  MessageMaker maker(7);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The bytes that edits write in: punctuation, digits, letters used in escapes, literals and
  // exponents, whitespace, control bytes, and bytes that split or break UTF-8 sequences.
  static const std::string alphabet = "{}[]\",:\\/0123456789.-+eEuabfnrtTZ \n\x01\x7f\x80\xc3\xa9\xed\xff";
  size_t mutants_taken = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::string text = maker.text();
    // A text from the library's writer must be taken, so a refusal ends the test at once.
    ASSERT_TRUE(expect_same_as_reference(text)) << text;
    for (int k = 0; k < 10; ++k) {
      std::string m = text;
      for (size_t edits = 1 + pick(2); edits > 0; --edits) {
        // The text cannot become empty here: the fixed envelope alone is dozens of bytes, and two
        // edits remove at most 6.
        const size_t at = pick(m.size());
        switch (pick(5)) {
          case 0:
            m[at] = alphabet[pick(alphabet.size())];
            break;
          case 1:
            // A count that runs past the end is cut off there by `erase`.
            m.erase(at, 1 + pick(3));
            break;
          case 2:
            m.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 3:
            // The last byte has no right neighbour, so this edit then changes nothing.
            if (at + 1 < m.size()) std::swap(m[at], m[at + 1]);
            break;
          default:
            // A digit swapped for a digit keeps the shape of a number or time, so this edit often
            // gives another text that is taken, such as 123 turned into 173.
            if (m[at] >= '0' && m[at] <= '9') m[at] = static_cast<char>('0' + pick(10));
            break;
        }
      }
      // The comparison stands first so that it runs for every mutant. Edits can cancel out or
      // write the same byte again, and such unchanged texts are not counted.
      if (expect_same_as_reference(m) && m != text) ++mutants_taken;
      // Also true after a non-fatal failure, so the first disagreement ends the test instead of
      // flooding the log from up to 50000 mutants.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The mutations reach texts both take, not only refusals.
  EXPECT_GT(mutants_taken, 0u);
}

}  // namespace
}  // namespace qrl
