// The C interface's code for each kind of failure (QRLN_ERR_*). The command reports the same
// codes, so it takes them from here too.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "quorlane.h"

namespace qrl::abi {

constexpr int32_t error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Internal: return QRLN_ERR_INTERNAL;
    case ErrorKind::Usage: return QRLN_ERR_USAGE;
    case ErrorKind::NotFound: return QRLN_ERR_NOT_FOUND;
    case ErrorKind::AlreadyExists: return QRLN_ERR_ALREADY_EXISTS;
    case ErrorKind::Busy: return QRLN_ERR_BUSY;
    case ErrorKind::Permission: return QRLN_ERR_PERMISSION;
    case ErrorKind::Corrupt: return QRLN_ERR_CORRUPT;
    case ErrorKind::Io: return QRLN_ERR_IO;
  }
  return QRLN_ERR_INTERNAL;
}

}  // namespace qrl::abi
