// The assertion that a failure came from the operating system with a given errno.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"

namespace qrl::test_support {

// `EXPECT_TRUE(has_os_error(e, ENOENT))`: the error's cause is an OsErrorCause with that code.
inline ::testing::AssertionResult has_os_error(const Error& e, int code) {
  const auto* cause = dynamic_cast<const OsErrorCause*>(e.source());
  if (cause == nullptr) return ::testing::AssertionFailure() << "the cause is not an os error";
  if (cause->code() != code) {
    return ::testing::AssertionFailure()
           << "os error " << cause->code() << " (" << std::strerror(cause->code()) << "), not "
           << code << " (" << std::strerror(code) << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qrl::test_support
