/*
 * Checks the decoder that turns a frame into a message and the validator that inspects the same
 * payload bytes. A shared table of JSON texts, converted to lite3, records what each of them says
 * about a layout, since they differ in wording and sometimes in verdict. Further tests decode
 * known messages, take encoded ones through a round trip, and damage a good payload to see that a
 * failure is reported as Corrupt.
 */
#include "msg/message_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message_encode.h"
#include "msg/payload_validate.h"
#include "lite3/bridge.h"

namespace qrl {
namespace {

std::vector<uint8_t> lite3_of(const char* json) {
  auto doc = json_text_to_lite3(json, quorlane_lite3_json_dec);
  EXPECT_TRUE(doc.ok()) << json;
  return doc.ok() ? std::move(doc).value() : std::vector<uint8_t>();
}

// The defaults serve tests that look only at the payload; the sequence number and time reach the
// message from the frame, not from the document.
FrameRef frame_over(const std::vector<uint8_t>& bytes, uint64_t seq = 7,
                    uint64_t ts = 1700000000123456789ull) {
  FrameRef f;
  f.payload = bytes;
  f.seq = seq;
  f.timestamp_ns = ts;
  return f;
}

// The two expectations are separate because the functions can disagree. With data as [1], the
// decoder accepts the message while the validator answers "data is not object"; with an array as
// the root, the decoder reports "missing meta" and the validator blames the root.
struct ShapeCase {
  const char* payload;        // JSON text converted to lite3
  const char* decode_error;   // message_from_frame: nullptr when it decodes
  const char* validate_error; // validate_bytes: nullptr when it passes
};

// One table for the decoder and the validator, which check the same layout in different ways.
const ShapeCase kShapes[] = {
    {R"({"meta":{"tags":["a",""]},"data":{"x":1},"extra":5})", nullptr, nullptr},
    {R"({"meta":{"tags":[]},"data":{"deep":{"er":[1,{"a":null}]}}})", nullptr, nullptr},
    {R"({"data":{}})", "missing meta", "meta is not object"},
    {R"({})", "missing meta", "meta is not object"},
    {R"({"meta":{"tags":[]}})", "missing data", "data is not object"},
    {R"({"meta":[],"data":{}})", "meta is not object", "meta is not object"},
    {R"({"meta":{},"data":{}})", "missing meta.tags", "meta.tags must be array"},
    {R"({"meta":{"tags":{}},"data":{}})", "meta.tags must be array", "meta.tags must be array"},
    {R"({"meta":{"tags":"s"},"data":{}})", "failed to decode lite3", "meta.tags must be array"},
    {R"({"meta":{"tags":[1,"s"]},"data":{}})", "meta.tags must be string array",
     "meta.tags must be string array"},
    {R"({"meta":{"tags":[]},"data":5})", "failed to decode lite3", "data is not object"},
    {R"({"meta":{"tags":[]},"data":"s"})", "failed to decode lite3", "data is not object"},
    {R"({"meta":{"tags":[]},"data":[1]})", nullptr, "data is not object"},
    {R"([{"meta":{"tags":[]},"data":{}}])", "missing meta", "root is not object"},
};

TEST(MessageShape, DecoderAndValidatorFailWithTheirOwnMessages) {
  for (const ShapeCase& c : kShapes) {
    // Adds the payload to each failure reported in this round, as the checks below do not name it
    // themselves.
    SCOPED_TRACE(c.payload);
    std::vector<uint8_t> bytes = lite3_of(c.payload);
    Result<Message> m = message_from_frame(frame_over(bytes));
    if (c.decode_error == nullptr) {
      EXPECT_TRUE(m.ok()) << (m.ok() ? "" : *m.error().message());
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(*m.error().message(), c.decode_error);
    }
    Status v = validate_bytes(bytes);
    if (c.validate_error == nullptr) {
      EXPECT_TRUE(v.ok()) << (v.ok() ? "" : *v.error().message());
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().kind(), ErrorKind::Corrupt);
      EXPECT_EQ(*v.error().message(), c.validate_error);
      // The validator sees only bytes, so its error must not carry a path.
      EXPECT_FALSE(v.error().path().has_value());
    }
  }
}

// Bytes that hold no document get the same messages as a document of the wrong shape: the
// validator blames the root, and the decoder the meta it cannot find.
TEST(MessageShape, BytesThatAreNoDocument) {
  const std::vector<uint8_t> short_buf(40, 6);
  EXPECT_EQ(*validate_bytes(short_buf).error().message(), "root is not object");
  EXPECT_EQ(*message_from_frame(frame_over(short_buf)).error().message(), "missing meta");
  const std::vector<uint8_t> empty;
  EXPECT_EQ(*validate_bytes(empty).error().message(), "root is not object");
}

TEST(MessageDecode, GivesTagsDataSeqAndTime) {
  std::vector<uint8_t> bytes = lite3_of(R"({"meta":{"tags":["b","a","b"]},"data":{"z":1,"a":2.0}})");
  Result<Message> m = message_from_frame(frame_over(bytes, 42));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->seq, 42u);
  // The frame's default time splits into 1700000000 seconds and 123456789 nanoseconds, and all
  // nine fractional digits must survive.
  EXPECT_EQ(m->time, "2023-11-14T22:13:20.123456789Z");
  // Tags keep their order and duplicates, whereas the data members below come out sorted by name,
  // and 2.0 keeps its fraction.
  EXPECT_EQ(m->meta.tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(to_json_text(m->data), R"({"a":2.0,"z":1})");
}

TEST(MessageDecode, EncodedMessagesDecodeToWhatWasGiven) {
  JsonValue data = *read_json(R"({"s":"t\u0001\"","n":-3,"f":0.1,"arr":[true,null,{}],"o":{"b":1,"a":1}})");
  std::vector<std::string> tags = {"x", "", "x"};
  // The input has an empty tag, a repeated tag, a control character and nested empty containers,
  // which must all come back equal.
  Result<std::vector<uint8_t>> bytes = encode_message(tags, data);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(validate_bytes(*bytes).ok());
  Result<Message> m = message_from_frame(frame_over(*bytes));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->meta.tags, tags);
  EXPECT_EQ(m->data, data);
}

TEST(MessageDecode, DamagedPayloadsFailCleanly) {
  std::vector<uint8_t> good = lite3_of(R"({"meta":{"tags":["a","b"]},"data":{"k":[1,2,{"x":"y"}]}})");
  uint32_t seed = 12345;
  // A linear congruential generator, wrapping at 32 bits, so the damage is the same on each run.
  // The uses below shift its result because the low bits of such a generator repeat after short
  // periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = good;
    int flips = 1 + (next() >> 16) % 4;
    // The mask lies between 1 and 255, never 0, so each XOR changes its byte, though a second hit
    // on the same byte can undo the first.
    for (int i = 0; i < flips; ++i) bad[(next() >> 8) % bad.size()] ^= static_cast<uint8_t>(1 + (next() >> 24) % 255);
    Result<Message> m = message_from_frame(frame_over(bad));
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind(), ErrorKind::Corrupt);
    }
    Status v = validate_bytes(bad);
    if (!v.ok()) {
      EXPECT_EQ(v.error().kind(), ErrorKind::Corrupt);
    }
  }
  // Tries each proper prefix, from no bytes up to one byte short of the whole, on the decoder
  // alone.
  for (size_t len = 0; len < good.size(); ++len) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + len);
    Result<Message> m = message_from_frame(frame_over(cut));
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind(), ErrorKind::Corrupt);
    }
  }
}

}  // namespace
}  // namespace qrl
