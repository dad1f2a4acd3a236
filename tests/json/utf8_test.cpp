/*
 * Checks UTF-8 validation and repair with tables of well-formed and broken byte strings. The
 * validator's prefix length and its yes-or-no form are checked together, since a text is valid
 * exactly when its valid prefix is the whole text.
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qrl {
namespace {

// The result counts bytes, not characters, and ends where the bad sequence begins: a sequence cut
// off after "ab" gives 2, not 4. In the last row ten digits, a two-byte character and ten more
// digits make 22.
TEST(Utf8ValidPrefix, StopsAtTheFirstBadSequence) {
  const std::string ascii40(40, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    size_t valid;
  } cases[] = {
      {"empty", "", 0},
      {"ascii beyond one fast block", ascii40, 40},
      {"two three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4},
      {"overlong two bytes", "a\xC0\x80", 1},
      {"overlong three bytes", "a\xE0\x80\x80", 1},
      {"overlong four bytes", "a\xF0\x80\x80\x80", 1},
      {"surrogate", "ab\xED\xA0\x80", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"lone continuation", "x\x80y", 1},
      {"sequence cut by the end", "ab\xE2\x82", 2},
      {"bad continuation", "\xE2\x28\xA1", 0},
      {"bad byte after a long ascii run", ascii40 + "\xFF" + ascii40, 40},
      {"non-ascii inside a fast block", "0123456789\xC3\xA9" "0123456789\xFF", 22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.bytes), c.valid) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid == c.bytes.size()) << c.name;
  }
}

// E2 82 is the proper start of a longer character, so its two bytes share one replacement. ED
// cannot be followed by A0, so in the surrogate row no two bytes belong together and the three
// bytes give three replacements.
TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},               // a cut-off sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogates are invalid
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace qrl
