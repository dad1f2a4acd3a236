/*
 * Turns a pool format version the caller has already rejected into a user-facing error; the number
 * itself is not checked here.
 */
#include "core/version_error.h"

#include <string>

#include "core/pool_header.h"

namespace qrl {

Error pool_version_error(uint32_t version) {
  std::string message = "unsupported pool format version " + std::to_string(version) +
                        " (supported: " + std::to_string(kPoolVersion) + ")";
  // The kind matters: run_doctor sets version_unsupported when header decoding fails with Usage.
  return Error::make(ErrorKind::Usage)
      .with_message(message)
      .with_hint(
          "Upgrade quorlane or migrate the pool (export/import). Run `quorlane doctor <pool>` "
          "for guidance.");
}

}  // namespace qrl
