// qrln_pool_append_json against the way it used to be done (check the UTF-8, read the value,
// check tags and durability, append_json_now, write the message from the value): the same
// result code, error record, stored bytes and message text for every input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "abi/c_text.h"
#include "abi/durability.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "json/json_errors.h"
#include "json/json_reader.h"
#include "msg/timestamp.h"
#include "json/utf8.h"
#include "quorlane.h"
#include "support/json_append_reference.h"
#include "support/temp_dir.h"

namespace {

using qrl::abi::fail;
using qrl::abi::fail_usage;

// The order of the early returns is what gets compared: an input that is wrong in two ways must
// report the failure met first. For example, the text "{" with a null tag fails on the JSON, and
// the tag is not looked at.
int32_t reference_append(qrln_pool* pool, const std::string& json, const char* const* tags,
                         size_t tags_len, uint32_t durability, qrln_buf* out_message,
                         qrln_error** out_err) {
  // A valid prefix shorter than the text means a bad byte at that offset, and the offset travels
  // in the error's source. For {"a":"\xc0"} the prefix is 6 of 9 bytes.
  const size_t valid = qrl::utf8_valid_prefix(json);
  if (valid != json.size()) {
    return fail(out_err, qrl::make_error(qrl::ErrorKind::Usage, "invalid json utf-8")
                             .with_source(qrl::Utf8ErrorCause(valid)));
  }
  auto data = qrl::read_json(json);
  if (!data.ok()) return fail(out_err, std::move(data).error());
  std::vector<std::string> tag_list;
  // A null array means no tags whatever tags_len says, so the count must not be used before this
  // test.
  if (tags != nullptr) {
    for (size_t i = 0; i < tags_len; ++i) {
      if (tags[i] == nullptr) return fail_usage(out_err, "tags contains null");
      std::string_view tag(tags[i]);
      if (!qrl::abi::is_utf8(tag)) return fail_usage(out_err, "tags invalid UTF-8");
      tag_list.emplace_back(tag);
    }
  }
  // The durability is checked after the tags, so a bad tag together with a bad durability reports
  // the tag.
  std::optional<qrl::Durability> mode = qrl::abi::durability_from(durability);
  if (!mode) return fail_usage(out_err, "invalid durability");
  // The value and the tag list are moved into the append, so neither may be used below this point.
  auto message = qrl::reference::append_json_now(pool->pool, std::move(data).value(),
                                                 std::move(tag_list), *mode);
  if (!message.ok()) return fail(out_err, std::move(message).error());
  return qrl::reference::write_message_buf(out_message, *message, out_err);
}

// What one append produced, in a form that compares with ==. On a failure text and stored stay
// empty, so then only rc and error tell two outcomes apart.
struct Outcome {
  int32_t rc = 0;
  std::string error;  // every field of the record
  std::string text;   // the message text without its time
  std::vector<uint8_t> stored;
};

// Flattens the record into one string, so that a single comparison covers all its fields and a
// mismatch prints readably. Null pointers get their own marks, which keeps a null message distinct
// from an empty one.
std::string describe(const qrln_error* e) {
  if (e == nullptr) return "(none)";
  std::ostringstream s;
  s << e->code << '|' << (e->message ? e->message : "(null)") << '|' << (e->path ? e->path : "(null)")
    << '|' << e->has_seq << ':' << e->seq << '|' << e->has_offset << ':' << e->offset;
  return s.str();
}

// The stored frame of a successful append, and the text with its time checked against the
// frame's timestamp and then cut off, since the two appends are not made at the same instant.
void finish(qrln_pool* pool, qrln_buf& buf, Outcome& out) {
  // The text is copied out first because the next line gives the buffer back to the library.
  std::string text(reinterpret_cast<const char*>(buf.data), buf.len);
  qrln_buf_free(&buf);
  uint64_t seq = 0;
  // Searching from the end matters: the data may have a member named "seq" of its own, while the
  // message's number comes after data and meta. The 7 added below is the length of the marker, and
  // strtoull stops at the comma before "time".
  const size_t at = text.rfind(",\"seq\":");
  // A failed ASSERT leaves only this function. The caller goes on, and the test loops stop later
  // through HasFatalFailure.
  ASSERT_NE(at, std::string::npos) << text;
  seq = std::strtoull(text.c_str() + at + 7, nullptr, 10);
  qrln_lite3_frame frame{};
  ASSERT_EQ(qrln_pool_get_lite3(pool, seq, &frame, nullptr), 0);
  // The payload is copied because the frame is freed at the end of this function.
  out.stored.assign(frame.payload, frame.payload + frame.payload_len);
  auto time = qrl::format_ts(frame.timestamp_ns);
  ASSERT_TRUE(time.ok());
  // The expected ending is rebuilt from the stored timestamp, so the check ties the printed time
  // to the stored one rather than to the clock.
  const std::string tail = ",\"time\":\"" + *time + "\"}";
  // Without this check the subtraction below would wrap around for a text shorter than the ending.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // What remains still ends with the sequence number, so the comparison of texts also covers the
  // numbering in the two pools.
  out.text = text.substr(0, text.size() - tail.size());
  qrln_lite3_frame_free(&frame);
}

// One call's arguments. The tests fill it by position, as in {json, {"a"}, false, 7}, so the order
// of the fields matters.
struct Case {
  std::string json;
  // Plain pointers, so that a case can hold a null entry. They are not owned: the strings must
  // outlive the case.
  std::vector<const char*> tags;
  // Passes a null array while the count still comes from tags, which exercises a null array with a
  // nonzero length.
  bool null_tags = false;
  uint32_t durability = QRLN_DURABILITY_FAST;
};

// Keeps two pools in step: each input goes to both in the same order, so the sequence numbers
// agree as long as both sides accept the same inputs. An append made to one pool alone would make
// every later text differ.
class JsonAppendDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qrln_client_new(dir_.path().c_str(), &client_, nullptr), 0);
    // Both pools get the same size, 64 MiB, so a limit that depends on the pool's size applies
    // equally to both.
    ASSERT_EQ(qrln_pool_create(client_, "reference", 64u << 20, &reference_, nullptr), 0);
    ASSERT_EQ(qrln_pool_create(client_, "direct", 64u << 20, &direct_, nullptr), 0);
  }
  void TearDown() override {
    qrln_pool_free(reference_);
    qrln_pool_free(direct_);
    qrln_client_free(client_);
  }

  // Runs the input through the reference and then the direct call, and compares the results. Since
  // a failed ASSERT returns only from here, callers must test HasFatalFailure before going on.
  void check(const Case& c) {
    const char* const* tags = c.null_tags ? nullptr : c.tags.data();
    Outcome want, got;
    qrln_buf buf{};
    qrln_error* err = nullptr;
    want.rc = reference_append(reference_, c.json, tags, c.tags.size(), c.durability, &buf, &err);
    // The record is turned into text before it is freed, and it is described on success too, so an
    // error left behind by a successful call would show.
    want.error = describe(err);
    qrln_error_free(err);
    if (want.rc == 0) finish(reference_, buf, want);
    // Both outputs are cleared between the calls. Otherwise a call that leaves them alone would
    // have the first call's freed record described again.
    err = nullptr;
    buf = {};
    got.rc = qrln_pool_append_json(direct_, reinterpret_cast<const uint8_t*>(c.json.data()),
                                   c.json.size(), tags, c.tags.size(), c.durability, &buf, &err);
    got.error = describe(err);
    qrln_error_free(err);
    if (got.rc == 0) finish(direct_, buf, got);
    // Some texts exceed a megabyte, so a failure message shows just the first 200 bytes.
    const std::string shown = c.json.size() > 200 ? c.json.substr(0, 200) + "..." : c.json;
    ASSERT_EQ(got.rc, want.rc) << shown;
    ASSERT_EQ(got.error, want.error) << shown;
    ASSERT_EQ(got.text, want.text) << shown;
    ASSERT_EQ(got.stored, want.stored) << shown;
    // Reached only when all four comparisons held, so compared_ minus appended_ is the number of
    // failures on which both sides agreed.
    ++compared_;
    if (got.rc == 0) ++appended_;
  }

  // The directory outlives the handles, because TearDown runs before the fixture's members are
  // destroyed.
  qrl::test_support::TempDir dir_;
  qrln_client* client_ = nullptr;
  qrln_pool* reference_ = nullptr;
  qrln_pool* direct_ = nullptr;
  size_t compared_ = 0;
  size_t appended_ = 0;
};

// The string literals of a C++ source: raw ones whole, others with their escapes decoded;
// a literal with an escape this does not know is left out.
std::vector<std::string> literals_of(const std::string& src) {
  std::vector<std::string> out;
  for (size_t i = 0; i < src.size(); ++i) {
    // Handles the form without a delimiter. For R"({})" the end is found at offset 5, two
    // characters are taken from offset 3, and i is left on the closing quote for the loop to step
    // over.
    if (src.compare(i, 3, "R\"(") == 0) {
      const size_t end = src.find(")\"", i + 3);
      if (end == std::string::npos) break;
      out.push_back(src.substr(i + 3, end - i - 3));
      i = end + 1;
      continue;
    }
    // Line comments are skipped so that a quote or apostrophe in one does not start a literal. A
    // // inside a string does not get here, since the string is consumed whole below.
    if (src[i] == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (src[i] == '\'') {  // a character literal such as '"'
      // The search starts past the character itself. In '\'' the quote at offset 2 is escaped, so
      // looking from offset 3 finds the real end.
      const size_t end = src.find('\'', i + (src[i + 1] == '\\' ? 3 : 2));
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    if (src[i] != '"') continue;
    std::string s;
    bool known = true;
    size_t j = i + 1;
    // A line end also stops the scan, so an unpaired quote cannot swallow the rest of the source.
    for (; j < src.size() && src[j] != '"' && src[j] != '\n'; ++j) {
      if (src[j] != '\\') {
        s.push_back(src[j]);
        continue;
      }
      const char e = src[++j];
      switch (e) {
        case 'n': s.push_back('\n'); break;
        case 't': s.push_back('\t'); break;
        case 'r': s.push_back('\r'); break;
        case '0': s.push_back('\0'); break;
        case '"': case '\\': case '\'': case '?': s.push_back(e); break;
        // Takes at most two hex digits. For \xc3 the value is 12 * 16 + 3 = 195, and j is left on
        // the last digit because the loop advances it.
        case 'x': {
          size_t k = j + 1;
          unsigned v = 0;
          while (k < src.size() && std::isxdigit(static_cast<unsigned char>(src[k])) && k < j + 3) {
            v = v * 16 + static_cast<unsigned>(std::stoi(src.substr(k, 1), nullptr, 16));
            ++k;
          }
          s.push_back(static_cast<char>(v));
          j = k - 1;
          break;
        }
        // The scan goes on to the closing quote even though the literal will be dropped; stopping
        // here would leave the rest of it to be read as code.
        default: known = false;
      }
    }
    if (known) out.push_back(s);
    i = j;
  }
  return out;
}

// Gathers the literals of the sources directly in three test directories. Many are not JSON at
// all, such as header names and messages, and those serve as inputs that must fail alike.
std::vector<std::string> test_corpus() {
  std::vector<std::string> corpus;
  for (const char* dir : {"json", "msg", "lite3"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QRLN_TEST_SOURCE_DIR) + "/" + dir)) {
      std::ifstream in(entry.path());
      std::stringstream s;
      s << in.rdbuf();
      for (std::string& lit : literals_of(s.str())) corpus.push_back(std::move(lit));
    }
  }
  return corpus;
}

// A random JSON value: members out of order and repeated, escapes, non-ASCII text, numbers in
// every form the reader tells apart.
void random_value(std::mt19937_64& rng, int depth, std::string& out) {
  // Gives 0 to n - 1, so n must not be zero.
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  // The doubled backslashes put escapes into the JSON text itself. The escaped and the plain é are
  // one name once decoded, so a member can repeat under two spellings.
  static const char* const kNames[] = {"a", "b", "data", "meta", "zz", "\\u00e9", "k\\n", "a\\u0000b",
                                       "é", "longer-name-here", "", "A", "\\ud83d\\ude00"};
  // The integers sit on both sides of the signed and unsigned 64-bit limits; 1e309 is too large
  // for a double and 1e-400 too small.
  static const char* const kScalars[] = {
      "0",    "-0",   "1",     "-1",   "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1.5", "-2.25e-3", "1e308",
      "1e309", "1e-400", "0.1", "123456789012345678901234567890", "3.0", "2.5E+10", "true", "false",
      "null", "\"\"", "\"x\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0001\\u001f\\u007f\"",
      "\"h\\u00e9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\\ud834\\udd1e\"", "\"a\\u0000b\""};
  // Past depth 5 the kind is forced to a scalar, which ends the recursion: starting from depth 0,
  // at most six containers nest.
  const size_t kind = depth > 5 ? 2 : pick(4);
  if (kind == 0) {
    out.push_back('{');
    const size_t n = pick(7);
    for (size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out += '"';
      out += kNames[pick(std::size(kNames))];
      out += "\":";
      random_value(rng, depth + 1, out);
    }
    out.push_back('}');
  } else if (kind == 1) {
    out.push_back('[');
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += pick(3) ? "," : " , ";
      random_value(rng, depth + 1, out);
    }
    out.push_back(']');
  } else if (kind == 2 && pick(4) == 0) {
    // The cast to signed makes about half of these negative, and half of the time a fraction is
    // added to the long integer.
    out += std::to_string(static_cast<int64_t>(rng())) + (pick(2) ? "" : ".125");
  } else {
    out += kScalars[pick(std::size(kScalars))];
  }
}

TEST_F(JsonAppendDiffTest, CorpusOfTheTestsAlone) {
  // The last set holds a byte that is not UTF-8, so no append with it can succeed; there the
  // comparison is about which error comes first.
  const std::vector<const char*> tag_sets[] = {{}, {"t", "", "\u00e9\"\\"}, {"\xff"}};
  for (const std::string& text : test_corpus()) {
    for (const auto& tags : tag_sets) {
      check({text, tags});
      // Wrapping the literal as a member's value lets numbers, strings and arrays reach the store,
      // since the root has to be an object.
      check({"{\"v\":" + text + "}", tags});
      if (HasFatalFailure()) return;
    }
  }
  // Guards against a run that proves nothing, such as an empty corpus or one where everything is
  // refused.
  EXPECT_GT(appended_, 100u);
  EXPECT_GT(compared_ - appended_, 100u);
}

TEST_F(JsonAppendDiffTest, ArgumentFailuresInTheirOrder) {
  const std::vector<const char*> with_null = {"a", nullptr};
  // Mixes good objects, a root that is not an object, a cut text and bad UTF-8, including an
  // encoded surrogate, so each argument error below meets each kind of text.
  for (const char* json : {"{}", "{\"a\":1}", "[1]", "{", "\xff", "{\"a\":\"\xc0\"}", "{\"\xed\xa0\x80\":1}"}) {
    check({json, with_null});
    check({json, {"\xc3"}});
    check({json, {"a"}, false, 7});
    check({json, {"a"}, true, 7});
    check({json, {"a"}, false, QRLN_DURABILITY_FLUSH});
    if (HasFatalFailure()) return;
  }
}

TEST_F(JsonAppendDiffTest, RandomValuesAndTheirDamage) {
  // The seed is fixed so that a failing run can be repeated.
  std::mt19937_64 rng(20261224);
  const std::vector<const char*> tags = {"x", "y\\z"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = "{";
    const size_t members = 1 + rng() % 6;
    for (size_t m = 0; m < members; ++m) {
      if (m) text.push_back(',');
      // With just eight possible names, an object of up to six members often repeats one.
      text += "\"m" + std::to_string(rng() % 8) + "\":";
      random_value(rng, 0, text);
    }
    text.push_back('}');
    check({text, tags});
    // The same text damaged: a byte changed, a cut, or a stray byte of every class.
    std::string damaged = text;
    // The text has at least one member, so the divisors here are not zero. The damage may leave
    // valid JSON, and then both sides must store the same bytes.
    switch (rng() % 3) {
      case 0: damaged[rng() % damaged.size()] = static_cast<char>(rng() & 0xFF); break;
      case 1: damaged.resize(rng() % damaged.size()); break;
      // The list has 16 bytes, counting the zero written at its end, so the index reaches that
      // zero too.
      default: damaged.insert(rng() % damaged.size(), 1, "\x80\xc3 \t\"\\{}[],:0e-\x00"[rng() % 16]);
    }
    check({damaged, tags});
    if (HasFatalFailure()) return;
  }
}

TEST_F(JsonAppendDiffTest, LargeMessagesAroundTheBufferSizes) {
  // Texts beyond the bridge's memo and beyond the buffer the conversion keeps, and strings
  // sized so that the document lands near a doubling of the buffer.
  std::mt19937_64 rng(7);
  for (size_t size : {100u, 250u, 500u, 1000u, 4000u, 70000u, 200000u, 1200000u}) {
    std::string text = "{\"s\":\"" + std::string(size, 'q') + "\",\"r\":[";
    // The array grows with the string: one element for 100, 18750 for 1200000. Starting at depth 3
    // keeps each element to three levels of containers.
    for (size_t i = 0; i < size / 64; ++i) {
      if (i) text.push_back(',');
      random_value(rng, 3, text);
    }
    text += "]}";
    check({text, {"t"}});
    // Here the length is exact: 8 bytes around the string, so size 250 gives a text of 258.
    check({"{\"s\":\"" + std::string(size, 'w') + "\"}", {}});
    if (HasFatalFailure()) return;
  }
}

}  // namespace
