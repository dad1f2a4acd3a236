// The named semaphore posted after every append, for programs that wait on a pool.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qrl {

struct NotifyResult {
  enum class Kind { Posted, Unsupported, OsError };
  Kind kind = Kind::Posted;
  int os_error = 0;  // when OsError
};

// "/qrln-" and the 64 lowercase hex digits of the SHA-256 of the path bytes, NUL-terminated.
using SemaphoreName = std::array<char, 71>;

// Name for the canonical form of path (or path itself when it cannot be canonicalised).
SemaphoreName semaphore_name_for_path(const std::string& path);
// Name for exactly these bytes, no canonicalisation.
SemaphoreName semaphore_name_for_bytes(std::string_view bytes);

// Best effort: keeps no state and allocates nothing.
NotifyResult post_for_path(const std::string& path);

}  // namespace qrl
