// The names of the error kinds, as the command prints them after "kind".
#include "quorlane.h"

extern "C" {

QRLN_API const char* qrln_error_kind_name(int32_t code) {
  switch (code) {
    case QRLN_ERR_INTERNAL: return "Internal";
    case QRLN_ERR_USAGE: return "Usage";
    case QRLN_ERR_NOT_FOUND: return "NotFound";
    case QRLN_ERR_ALREADY_EXISTS: return "AlreadyExists";
    case QRLN_ERR_BUSY: return "Busy";
    case QRLN_ERR_PERMISSION: return "Permission";
    case QRLN_ERR_CORRUPT: return "Corrupt";
    case QRLN_ERR_IO: return "Io";
  }
  return "Unknown";
}

}  // extern "C"
