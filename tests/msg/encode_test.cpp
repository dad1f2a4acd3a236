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

int fake_convert(const char*, size_t, uint8_t* buf, size_t* out_buflen, size_t bufsz) {
  g_sizes.push_back(bufsz);
  // Every attempt gets a zeroed buffer.
  for (size_t i = 0; i < bufsz; i += 4096) EXPECT_EQ(buf[i], 0);
  if (g_fail_until < 0 || static_cast<int>(g_sizes.size()) <= g_fail_until) {
    errno = g_errno;
    return -1;
  }
  std::memset(buf, 0xAB, 10);
  *out_buflen = 10;
  return 0;
}

void reset(int fail_until, int err = ENOBUFS) {
  g_sizes.clear();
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

  reset(2);
  ASSERT_TRUE(json_text_to_lite3(std::string(100, ' '), fake_convert).ok());
  EXPECT_EQ(g_sizes, (std::vector<size_t>{256, 512, 1024}));
}

TEST(JsonTextToLite3, GivesUpAfterTheFirstBufferAbove128MiB) {
  reset(-1);
  auto out = json_text_to_lite3(std::string(100, ' '), fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(*out.error().message(), "lite3 buffer exceeded max size");
  ASSERT_FALSE(g_sizes.empty());
  EXPECT_EQ(g_sizes.front(), 256u);
  EXPECT_EQ(g_sizes.back(), 268435456u);
  EXPECT_EQ(g_sizes.size(), 21u);  // 256 * 2^20
}

TEST(JsonTextToLite3, OtherConversionFailuresKeepTheirErrno) {
  reset(-1, EINVAL);
  auto out = json_text_to_lite3("{}", fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(*out.error().message(), "failed to encode json as lite3");
  EXPECT_TRUE(test_support::has_os_error(out.error(), EINVAL));
  EXPECT_EQ(g_sizes.size(), 1u);
}

TEST(JsonTextToLite3, TextOverTheLimitIsRefusedWithoutTrying) {
  reset(0);
  std::string huge(kMaxEncodeText + 1, ' ');
  auto out = json_text_to_lite3(huge, fake_convert);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(*out.error().message(), "lite3 buffer exceeded max size");
  EXPECT_TRUE(g_sizes.empty());
}

TEST(EncodeMessage, DataMustBeAnObject) {
  for (const char* text : {"[]", "\"s\"", "1", "true", "null"}) {
    auto out = encode_message({}, *read_json(text));
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_EQ(out.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(*out.error().message(), "data must be object");
  }
}

}  // namespace
}  // namespace qrl
