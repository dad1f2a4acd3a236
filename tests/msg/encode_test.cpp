/*
 * Drives json_text_to_lite3 with a scripted converter, so the buffer sizes it tries and the errors
 * it reports can be checked without building real documents. reset loads the script into globals
 * and clears the record of sizes; fake_convert adds each size to that record and answers from the
 * script, so reset must come before each conversion. The last test calls encode_message directly.
 */
#include "msg/message_encode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "json/json_reader.h"
#include "support/os_error.h"

namespace qrl {
namespace {

std::vector<size_t> g_sizes;
int g_fail_until = 0;  // attempts answered with ENOBUFS before one succeeds (-1: always)
int g_errno = ENOBUFS;
size_t g_sized = 0;  // when set, any buffer this large takes a document of this size

int fake_convert(const char*, size_t, uint8_t* buf, size_t* out_buflen, size_t bufsz) {
  g_sizes.push_back(bufsz);
  // Every attempt gets a zeroed buffer (the unbounded sizing pass too, unread here: 4 GiB).
  for (size_t i = 0; i < bufsz && bufsz <= 268435456u; i += 4096) EXPECT_EQ(buf[i], 0);
  if (g_sized != 0 && bufsz >= g_sized) {
    *out_buflen = g_sized;
    return 0;
  }
  // The current attempt is already in g_sizes, so with g_fail_until at 2 the first and second fail
  // and the third succeeds.
  if (g_fail_until < 0 || static_cast<int>(g_sizes.size()) <= g_fail_until) {
    errno = g_errno;
    return -1;
  }
  std::memset(buf, 0xAB, 10);
  *out_buflen = 10;
  return 0;
}

void reset(int fail_until, int err = ENOBUFS, size_t sized = 0) {
  g_sizes.clear();
  g_sized = sized;
  g_fail_until = fail_until;
  g_errno = err;
}

TEST(JsonTextToLite3, FirstBufferIsTwiceTheTextButAtLeast256) {
  reset(0);
  auto out = json_text_to_lite3(std::string(100, ' '), fake_convert);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 10u);  // only the used length is exposed
  EXPECT_EQ(g_sizes, std::vector<size_t>{256});

  reset(0);
  ASSERT_TRUE(json_text_to_lite3(std::string(1000, ' '), fake_convert).ok());
  EXPECT_EQ(g_sizes, std::vector<size_t>{2000});

  // Twice 100 is 200, raised to 256; the two failures then double it to 512 and 1024.
  reset(2);
  ASSERT_TRUE(json_text_to_lite3(std::string(100, ' '), fake_convert).ok());
  EXPECT_EQ(g_sizes, (std::vector<size_t>{256, 512, 1024}));
}

TEST(JsonTextToLite3, GivesUpAfterTheFirstBufferAbove128MiB) {
  reset(-1);
  auto out = json_text_to_lite3(std::string(100, ' '), fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(*out.error().message(),
            "lite3 buffer exceeded max size: its stored document would be more than 4294967295 "
            "bytes, the largest is 268435456");
  // The first 21 sizes run from 2^8 to 2^28. 2^27 is exactly 128 MiB, not above it, so one more
  // doubling follows.
  ASSERT_EQ(g_sizes.size(), 22u);  // 256 * 2^20, then the sizing pass
  EXPECT_EQ(g_sizes.front(), 256u);
  EXPECT_EQ(g_sizes[20], 268435456u);
  EXPECT_EQ(g_sizes.back(), 4294967295u);

  // The refusal names the document's real size and the last buffer tried, which depends on the
  // text's length: 2n and its doublings until above 128 MiB.
  struct Case {
    size_t text, document, largest;
  } cases[] = {
      {100, 300000000, 268435456},
      {67108865, 134217731, 134217730},
  };
  // In the second case twice the text is 134217730, already above 128 MiB, so nothing is doubled,
  // and the document is one byte too big for that buffer. Only the sizing pass is large enough to
  // succeed and give the real size.
  for (const Case& c : cases) {
    reset(-1, ENOBUFS, c.document);
    auto big = json_text_to_lite3(std::string(c.text, ' '), fake_convert);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(*big.error().message(), "lite3 buffer exceeded max size: its stored document would be " +
                                          std::to_string(c.document) + " bytes, the largest is " +
                                          std::to_string(c.largest));
  }
}

TEST(JsonTextToLite3, OtherConversionFailuresKeepTheirErrno) {
  reset(-1, EINVAL);
  auto out = json_text_to_lite3("{}", fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(*out.error().message(), "failed to encode json as lite3");
  EXPECT_TRUE(test_support::has_os_error(out.error(), EINVAL));
  // A single attempt: only ENOBUFS leads to a larger buffer.
  EXPECT_EQ(g_sizes.size(), 1u);
}

TEST(JsonTextToLite3, TextOverTheLimitIsRefusedWithoutTrying) {
  // The converter would succeed if called, so the refusal can come only from the text's length,
  // one byte over the limit.
  reset(0);
  std::string huge(kMaxEncodeText + 1, ' ');
  auto out = json_text_to_lite3(huge, fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(*out.error().message(),
            "lite3 buffer exceeded max size: its JSON text (data and tags) is 134217729 bytes, the "
            "largest is 134217728");
  EXPECT_TRUE(g_sizes.empty());
}

TEST(EncodeMessage, DataMustBeAnObject) {
  // Each text is valid JSON, so read_json yields a value and the refusal concerns its type alone.
  for (const char* text : {"[]", "\"s\"", "1", "true", "null"}) {
    auto out = encode_message({}, *read_json(text));
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_EQ(out.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(*out.error().message(), "data must be object");
  }
}

}  // namespace
}  // namespace qrl
