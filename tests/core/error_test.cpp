/*
 * Checks that an error carries just the details given to it, and that a failing Result passes its
 * error up through callers unchanged. The small functions half and quarter provide the call chain
 * for the second part.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"
#include "support/os_error.h"

namespace qrl {
namespace {

TEST(Error, NewErrorHasEveryOptionalFieldEmpty) {
  Error e = Error::make(ErrorKind::Corrupt);
  EXPECT_EQ(e.kind(), ErrorKind::Corrupt);
  EXPECT_FALSE(e.message().has_value());
  EXPECT_FALSE(e.hint().has_value());
  EXPECT_FALSE(e.path().has_value());
  EXPECT_FALSE(e.seq().has_value());
  EXPECT_FALSE(e.offset().has_value());
  EXPECT_EQ(e.source(), nullptr);
}

TEST(Error, BuildersReplaceAndKeepTheRest) {
  Error e = Error::make(ErrorKind::NotFound)
                .with_message("missing key")
                .with_path(std::string_view("/p\xff", 3))
                .with_seq(7)
                .with_source(OsErrorCause(2));
  // Only the message and source are replaced; kind, path and number have to survive the move.
  e = std::move(e).with_message("missing meta").with_source(OsErrorCause(13));
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(*e.message(), "missing meta");
  // The byte 0xFF is not valid UTF-8, so the path has to be kept as raw bytes.
  EXPECT_EQ(*e.path(), std::string("/p\xff", 3));
  EXPECT_EQ(*e.seq(), 7u);
  ASSERT_NE(e.source(), nullptr);
  EXPECT_TRUE(test_support::has_os_error(e, 13));
}

Result<int> half(int v) {
  if (v % 2) return make_error(ErrorKind::Usage, "odd");
  return v / 2;
}

Result<int> quarter(int v) {
  QRLN_TRY_ASSIGN(int h, half(v));
  QRLN_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and the second call refuses 3, so its error leaves quarter early.
  Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error().message(), "odd");
}

}  // namespace
}  // namespace qrl
