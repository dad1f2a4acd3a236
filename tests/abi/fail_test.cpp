/*
 * Checks how fail turns an Error into the C error record and returns -1. Each test passes in a
 * null pointer, reads the record that fail stores there and releases it with qrln_error_free. The
 * last test ties every listed kind to its number.
 */
#include "abi/fail.h"

#include <gtest/gtest.h>

#include "abi/error_code.h"

namespace qrl::abi {
namespace {

TEST(Fail, CopiesKindMessagePathSeqAndOffset) {
  qrln_error* err = nullptr;
  EXPECT_EQ(fail(&err, Error::make(ErrorKind::NotFound)
                           .with_message("message not found")
                           .with_path("/p/x.quorlane")
                           .with_seq(42)
                           .with_hint("not carried")),
            -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, QRLN_ERR_NOT_FOUND);
  EXPECT_STREQ(err->message, "message not found");
  EXPECT_STREQ(err->path, "/p/x.quorlane");
  EXPECT_TRUE(err->has_seq);
  EXPECT_EQ(err->seq, 42u);
  // Sequence number and offset have separate flags, so setting one leaves the other marked absent.
  EXPECT_FALSE(err->has_offset);
  qrln_error_free(err);

  err = nullptr;
  fail(&err, Error::make(ErrorKind::Io).with_offset(7));
  EXPECT_EQ(err->code, QRLN_ERR_IO);
  EXPECT_STREQ(err->message, "");  // no message: the empty string, not NULL
  EXPECT_EQ(err->path, nullptr);
  EXPECT_TRUE(err->has_offset);
  EXPECT_EQ(err->offset, 7u);
  qrln_error_free(err);
}

TEST(Fail, TextsWithNulBecomeNull) {
  qrln_error* err = nullptr;
  fail(&err, Error::make(ErrorKind::Corrupt)
                 .with_message(std::string_view("a\0b", 3))
                 .with_path(std::string_view("/p\0q", 4)));
  // A C reader would stop at the NUL and take "a" for the whole message, so the text is withheld
  // rather than cut short.
  EXPECT_EQ(err->message, nullptr);
  EXPECT_EQ(err->path, nullptr);
  qrln_error_free(err);
}

TEST(Fail, PathIsCarriedAsUtf8) {
  qrln_error* err = nullptr;
  fail(&err, Error::make(ErrorKind::Io).with_path("/p/caf\xc3\xa9\xff.quorlane"));
  // The valid pair C3 A9 stays as it is; the lone FF becomes EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD.
  EXPECT_STREQ(err->path, "/p/caf\xc3\xa9\xef\xbf\xbd.quorlane");
  qrln_error_free(err);
}

// The codes are part of the C interface: each kind keeps its number.
TEST(ErrorCode, EachKindKeepsItsCode) {
  // Plain numbers instead of the QRLN_ERR names, so renumbering those constants cannot go
  // unnoticed.
  const struct {
    ErrorKind kind;
    int32_t code;
  } cases[] = {
      {ErrorKind::Internal, 1}, {ErrorKind::Usage, 2},      {ErrorKind::NotFound, 3},
      {ErrorKind::AlreadyExists, 4}, {ErrorKind::Busy, 5}, {ErrorKind::Permission, 6},
      {ErrorKind::Corrupt, 7},  {ErrorKind::Io, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(c.kind), c.code) << static_cast<int>(c.kind);
    qrln_error* err = nullptr;
    fail(&err, Error::make(c.kind));
    EXPECT_EQ(err->code, c.code);
    qrln_error_free(err);
  }
}

}  // namespace
}  // namespace qrl::abi
