// Who may use a pool file: the permissions and group given at creation, and the owner test
// of open-or-create.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qrl {

// The permission bits a creation may ask for.
inline constexpr uint32_t kMaxPoolMode = 0777;

// The group named by `name`, or by its decimal id. Fails with Usage "unknown group".
Result<uint32_t> group_id_of(std::string_view name);

// Gives the new file at fd its group (when asked) and its final mode, so that nobody but the
// creator could open it before (the file was created 0600). `mode` absent: the default
// creation mode, 0666 less the umask.
Status apply_creation_access(int fd, const std::string& path, std::optional<uint32_t> mode,
                             std::optional<uint32_t> group_id);

// Fails with Permission "pool file belongs to another user" (and the path) when the file
// open at fd is not owned by the effective user of this process.
Status check_own_file(int fd, const std::string& path);

}  // namespace qrl
