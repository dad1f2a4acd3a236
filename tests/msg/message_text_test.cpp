/*
 * Checks the exact bytes the message writer produces from a filled-in message, once with
 * reordering, escapes and number forms, once with everything empty.
 */
#include "msg/message_text.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"

namespace qrl {
namespace {

TEST(MessageText, MembersInNameOrderCompactWithEscapedTags) {
  Message m;
  m.seq = 18446744073709551615ull;
  m.time = "2023-11-14T22:13:20.123456789Z";
  m.meta.tags = {"b", "a\t\"", ""};
  // The members come unsorted and the numbers in other forms: `1e2` must come out as `100.0` and
  // `-0` as `-0.0`.
  m.data = *read_json(R"({"z":1.0,"a":{"y":[1e2,-0],"b":null}})");
  // The prefix must survive, since the writer appends.
  std::string out = "keep:";
  write_message_json(m, out);
  EXPECT_EQ(out,
            "keep:{\"data\":{\"a\":{\"b\":null,\"y\":[100.0,-0.0]},\"z\":1.0},"
            "\"meta\":{\"tags\":[\"b\",\"a\\t\\\"\",\"\"]},"
            "\"seq\":18446744073709551615,\"time\":\"2023-11-14T22:13:20.123456789Z\"}");
}

TEST(MessageText, NoTagsIsAnEmptyArray) {
  Message m;
  m.seq = 1;
  m.time = "1970-01-01T00:00:00Z";
  m.data = JsonObject();
  std::string out;
  write_message_json(m, out);
  EXPECT_EQ(out, R"({"data":{},"meta":{"tags":[]},"seq":1,"time":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qrl
