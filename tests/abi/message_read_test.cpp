// Reading the library's message texts back through the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorlane.h"
#include "support/temp_dir.h"

namespace {

// Copies by length, so the result stays valid after the buffer is freed and no terminator is
// needed.
std::string text_of(const qrln_buf& buf) {
  return std::string(reinterpret_cast<const char*>(buf.data), buf.len);
}

// The out pointer is passed on as it is, which lets the tests hand in a null one.
int32_t read_text(const std::string& text, qrln_message* out, qrln_error** err) {
  return qrln_message_read(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, err);
}

// Every part of a message the library wrote comes back, escapes decoded in the tags and the
// data exactly as written.
TEST(MessageReadTest, GivesThePartsOfAppendedMessages) {
  qrl::test_support::TempDir dir;
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  ASSERT_EQ(qrln_client_new(dir.path().c_str(), &client, nullptr), 0);
  ASSERT_EQ(qrln_pool_create(client, "p", 65536, &pool, nullptr), 0);
  // The raw literal keeps the escapes as JSON escapes, and the members are out of order, so the
  // library's text differs from this input.
  const std::string data = R"({"z":[1,-2,1.5e-7],"a":"q\"\u00e9\ud83d\ude00\n"})";
  // The quote and the tab have to be escaped in the message, so reading these tags back shows that
  // they are decoded.
  const char* tags[] = {"plain", "q\"uote", "", "tab\tline"};
  qrln_buf appended{nullptr, 0};
  ASSERT_EQ(qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size(), tags, 4, QRLN_DURABILITY_FAST, &appended, nullptr),
            0);
  const std::string json = text_of(appended);
  qrln_buf_free(&appended);
  qrln_lite3_frame frame{};
  // The first append to a new pool has number 1. The frame supplies the time in nanoseconds,
  // independent of the printed text.
  ASSERT_EQ(qrln_pool_get_lite3(pool, 1, &frame, nullptr), 0);

  qrln_message m{};
  ASSERT_EQ(read_text(json, &m, nullptr), 0) << json;
  EXPECT_EQ(m.seq, 1u);
  EXPECT_EQ(m.timestamp_ns, frame.timestamp_ns);
  // Puts the message together again from its parts, which shows that data and time are exact
  // slices. The tags object is cut from the original text because m.tags holds decoded strings
  // that would need escaping again.
  EXPECT_EQ(json, "{\"data\":" + text_of(m.data) + ",\"meta\":" +
                      json.substr(json.find("{\"tags\""), json.find(",\"seq\"") - json.find("{\"tags\"")) +
                      ",\"seq\":1,\"time\":\"" + text_of(m.time) + "\"}");
  ASSERT_EQ(m.tags_len, 4u);
  std::vector<std::string> got;
  for (size_t i = 0; i < m.tags_len; ++i) got.push_back(text_of(m.tags[i]));
  EXPECT_EQ(got, (std::vector<std::string>{"plain", "q\"uote", "", "tab\tline"}));
  qrln_message_free(&m);
  // A second free of the same message must do nothing, which works because the first one clears
  // the pointers, as the next checks show.
  qrln_message_free(&m);
  EXPECT_EQ(m.tags, nullptr);
  EXPECT_EQ(m.data.data, nullptr);
  qrln_message_free(nullptr);
  qrln_lite3_frame_free(&frame);
  qrln_pool_free(pool);
  qrln_client_free(client);
}

// Only the library's own bytes are a message text: an equivalent JSON text is not.
TEST(MessageReadTest, RefusesEveryOtherText) {
  const std::string good = R"({"data":{"a":1},"meta":{"tags":["t"]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})";
  qrln_message m{};
  ASSERT_EQ(read_text(good, &m, nullptr), 0);
  // 2000-02-29 begins 11016 days after the epoch, or 951782400 s. Adding 45296 s for 12:34:56 and
  // half a second gives this value.
  EXPECT_EQ(m.timestamp_ns, 951827696500000000u);
  qrln_message_free(&m);
  for (const std::string& bad : {
           std::string(""), std::string("{}"), std::string("[]"), good + " ", good + "x",
           std::string(R"({"data": {"a":1},"meta":{"tags":["t"]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"meta":{"tags":["t"]},"data":{"a":1},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{"a":1.00},"meta":{"tags":["t"]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{"a":"\u0041"},"meta":{"tags":["t"]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{"a":1},"meta":{"tags":[1]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{"a":1},"meta":{"tags":"t"},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{"a":1},"meta":{"tags":[],"x":1},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":1,"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{},"meta":{"tags":[]},"seq":-7,"time":"2000-02-29T12:34:56.5Z"})"),
           std::string(R"({"data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56.50Z"})"),
           std::string(R"({"data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T13:34:56.5+01:00"})"),
           std::string(R"({"data":{},"meta":{"tags":[]},"seq":7,"time":"x"})"),
           std::string(R"({"data":{},"meta":{"tags":[]},"seq":7,"time":"2000-02-29T12:34:56Z","x":0})"),
           std::string("{\"data\":{\"a\":\"\xff\"},\"meta\":{\"tags\":[]},\"seq\":7,\"time\":\"2000-02-29T12:34:56Z\"}"),
       }) {
    qrln_error* err = nullptr;
    ASSERT_EQ(read_text(bad, &m, &err), -1) << bad;
    // Fatal, because the lines below read through err.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, QRLN_ERR_USAGE) << bad;
    EXPECT_STREQ(err->message, "not a message text");
    qrln_error_free(err);
    EXPECT_EQ(m.tags_len, 0u);  // untouched
  }
  qrln_error* err = nullptr;
  // A null pointer has its own error even with length 0, unlike the empty text above, which is
  // "not a message text".
  EXPECT_EQ(qrln_message_read(nullptr, 0, &m, &err), -1);
  EXPECT_STREQ(err->message, "json_bytes is null");
  qrln_error_free(err);
  // The text is a good one, so the null output is the sole reason to fail.
  EXPECT_EQ(read_text(good, nullptr, &err), -1);
  EXPECT_STREQ(err->message, "out_message is null");
  qrln_error_free(err);
}

}  // namespace
