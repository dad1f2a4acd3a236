// Turning an Error into the C interface's result code and error record.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "quorlane.h"

namespace qrl::abi {

// Stores a fresh record through out_err when it is not NULL, releases the error, returns -1.
int32_t fail(qrln_error** out_err, Error err);

// The common argument-test failure: a Usage error with a fixed message.
inline int32_t fail_usage(qrln_error** out_err, std::string_view message) {
  return fail(out_err, make_error(ErrorKind::Usage, message));
}

}  // namespace qrl::abi
