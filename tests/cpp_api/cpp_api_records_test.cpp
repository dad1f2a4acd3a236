// The C++ API's records: what an append returns, pool information, parsed messages, streams in
// range-for loops, open-or-create.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quorlane.hpp"
#include "support/temp_dir.h"

namespace {

using quorlane::Client;
using quorlane::Message;
using quorlane::Pool;
using quorlane::StreamOptions;
using namespace std::chrono;

// The order of the members matters: client is built from the scratch path, and it is destroyed
// before the directory is removed.
class CppRecordsTest : public ::testing::Test {
 protected:
  qrl::test_support::TempDir scratch;
  Client client{scratch.path()};
};

// append gives back the number together with the text that get_json returns later, while
// append_seq gives the number alone. Both draw on the same sequence, hence 1, 2, 3.
TEST_F(CppRecordsTest, AppendReturnsNumberAndTheTextAGetReturns) {
  Pool pool = client.create_pool("p", 65536);
  quorlane::Appended first = pool.append(R"({"a":1})", {"x"});
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.json, pool.get_json(1));
  EXPECT_EQ(pool.append_seq("{}"), 2u);
  EXPECT_EQ(pool.append("{}").seq, 3u);
}

TEST_F(CppRecordsTest, MessagesParseIntoTheirParts) {
  Pool pool = client.create_pool("p", 65536);
  // Tags and data with escapes, quotes and brackets inside strings, and characters beyond the BMP.
  const std::string data = R"({"k":"]},\"meta\":{","n":[1,{"x":null}],"u":"\u00e9\ud83d\ude00"})";
  // The tags include an empty one and one with a quote, a tab and a newline, so they survive only
  // if escaping and unescaping match exactly.
  quorlane::Appended appended = pool.append(data, {"plain", "q\"uote", "", "tab\tnew\nline", "é😀"});
  Message m = pool.get(appended.seq);
  EXPECT_EQ(m.seq, appended.seq);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"plain", "q\"uote", "", "tab\tnew\nline", "é😀"}));
  // rfind with position 0 is a starts-with test. It shows that m.data is the exact slice of the
  // message text, not data that was parsed and written out again.
  EXPECT_EQ(appended.json.rfind("{\"data\":" + m.data + ",\"meta\":", 0), 0u) << appended.json;
  EXPECT_EQ(m.data.front(), '{');
  EXPECT_EQ(m.data.back(), '}');
  // The time is the stored nanosecond timestamp.
  quorlane::Lite3Frame frame = pool.get_lite3(appended.seq);
  EXPECT_EQ(static_cast<uint64_t>(m.time.time_since_epoch().count()), frame.timestamp_ns);
  // Shows that time is the last member: the part found is 8 characters before the time text and 2
  // after it, so it must start 10 plus the text's length before the end.
  EXPECT_EQ(appended.json.find("\"time\":\"" + m.time_text + "\"}"),
            appended.json.size() - m.time_text.size() - 10);
}

// Parses hand-written messages, so the expected nanoseconds do not depend on the clock. For the
// third row, 951782400 s is midnight of 2000-02-29 and 12:34:56 adds 45296 s, giving 951827696 s
// plus half a second.
TEST_F(CppRecordsTest, TimeTextsOfEveryFormRead) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"2000-02-29T12:34:56.5Z", 951827696500000000},
      {"2024-12-31T23:59:59.123456789Z", 1735689599123456789},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"data":{},"meta":{"tags":[]},"seq":7,"time":")") + c.text + "\"}";
    Message m = Message::parse(text);
    EXPECT_EQ(m.time.time_since_epoch().count(), c.ns) << c.text;
    EXPECT_EQ(m.time_text, c.text);
    EXPECT_EQ(m.seq, 7u);
  }
  // In order: no text, no members, an unreadable time, a space after the closing brace, and a
  // string in the data whose missing quote swallows the brace. The parser must refuse them as
  // Usage, not return a message filled in part.
  for (const char* bad : {"", "{}", R"({"data":{},"meta":{"tags":[]},"seq":1,"time":"x"})",
                          R"({"data":{},"meta":{"tags":[]},"seq":1,"time":"1970-01-01T00:00:00Z"} )",
                          R"({"data":{"a":"},"meta":{"tags":[]},"seq":1,"time":"1970-01-01T00:00:00Z"})"}) {
    try {
      Message::parse(bad);
      ADD_FAILURE() << "parsed: " << bad;
    } catch (const quorlane::Error& e) {
      EXPECT_EQ(e.code(), quorlane::ErrorCode::Usage);
    }
  }
}

TEST_F(CppRecordsTest, InfoFollowsTheMessages) {
  Pool pool = client.create_pool("p", 65536);
  quorlane::PoolInfo empty = pool.info();
  EXPECT_EQ(empty.file_size, 65536u);
  EXPECT_FALSE(empty.oldest_seq || empty.newest_seq || empty.oldest_time || empty.newest_time);
  // With no messages the whole ring counts as free.
  EXPECT_EQ(empty.free_bytes, empty.ring_size);
  pool.append("{}");
  quorlane::Appended last = pool.append("{}");
  quorlane::PoolInfo info = pool.info();
  EXPECT_EQ(info.oldest_seq, 1u);
  EXPECT_EQ(info.newest_seq, 2u);
  EXPECT_EQ(info.message_count, 2u);
  ASSERT_TRUE(info.newest_time.has_value());
  // The time in the pool information equals the one in the text that append returned, to the
  // nanosecond.
  EXPECT_EQ(*info.newest_time, Message::parse(last.json).time);
  // Not strictly less, since two quick appends may get the same clock reading.
  EXPECT_LE(*info.oldest_time, *info.newest_time);
}

// A failure of info or find_time carries the library's record: the error pointer is read only
// after the call has filled it.
TEST_F(CppRecordsTest, InfoAndFindTimeReportTheLibrarysError) {
  Pool pool = client.create_pool("p", 65536);
  pool.append("{}");
  {
    // r+b overwrites in place; a mode that truncates would cut the file under the pool's open
    // mapping.
    std::FILE* f = std::fopen((scratch.path() + "/p.quorlane").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("XXXX", 1, 4, f), 4u);  // the magic, seen at once through the mapping
    // Closing flushes the stdio buffer. Before that the four bytes may not have reached the file,
    // and the calls below could still succeed.
    std::fclose(f);
  }
  // Each call gets its own try block, so an exception from info does not keep find_time_ns from
  // being tested.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) (void)pool.info(); else (void)pool.find_time_ns(0);
      ADD_FAILURE() << "no error from call " << which;
    } catch (const quorlane::Error& e) {
      EXPECT_EQ(e.code(), quorlane::ErrorCode::Corrupt) << which;
      // This record has no path, so what() is the bare message.
      EXPECT_STREQ(e.what(), "bad magic") << which;
    }
  }
}

TEST_F(CppRecordsTest, StreamsAreRanges) {
  Pool pool = client.open_or_create("p", 65536);
  for (int i = 0; i < 5; ++i) pool.append("{\"i\":" + std::to_string(i) + "}");
  std::vector<uint64_t> seqs;
  // Starting at 2 with a limit of 3 gives messages 2, 3 and 4; the limit ends the loop although
  // message 5 is there.
  for (const std::string& text : pool.stream(StreamOptions().since(2).max(3))) {
    seqs.push_back(Message::parse(text).seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{2, 3, 4}));
  // A deadline ends the loop too; an ended stream is an empty range.
  quorlane::Stream stream = pool.stream(StreamOptions().since(5).timeout(milliseconds(0)));
  // Message 5 exists, but a zero timeout has run out before the first read, so it is not
  // delivered. This differs from a consumer's next(0ms), which does hand over a message that is
  // ready.
  EXPECT_EQ(stream.begin(), stream.end());
  quorlane::Stream parsed = pool.stream(StreamOptions().max(1));
  std::optional<Message> m = parsed.next_message();
  // Without since, the stream starts at the oldest message, here number 1, and the limit of one
  // then ends it.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->seq, 1u);
  EXPECT_FALSE(parsed.next_message().has_value());
}

TEST_F(CppRecordsTest, OpenOrCreateKeepsAnExistingPool) {
  {
    // The inner scope closes the first handle, so the second call has to find the pool on disk.
    Pool pool = client.open_or_create("p", 65536);
    pool.append("{}");
  }
  // The larger size applies only to a newly made pool; the existing one keeps its 65536 bytes and
  // its message.
  Pool again = client.open_or_create("p", 1 << 20);
  EXPECT_EQ(again.info().file_size, 65536u);
  EXPECT_EQ(again.info().message_count, 1u);
}

}  // namespace
