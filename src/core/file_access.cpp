/*
 * Resolves a group name to its id, gives a newly created file its group and mode, and tests who
 * owns an open file. The work on files goes through the descriptor, so the path serves only for
 * error reports. System failures carry the errno as their cause.
 */
#include "core/file_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace qrl {

namespace {

Error access_error(const std::string& path, int code) {
  const ErrorKind kind = (code == EPERM || code == EACCES) ? ErrorKind::Permission : ErrorKind::Io;
  return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
}

// umask(2) can only be read by setting it, which races with other threads; the kernel shows
// it in /proc. Without /proc the file stays private rather than guessed wider.
mode_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  // With this mask the default creation mode comes to 0666 & ~0177 = 0600.
  return 0177;
}

}  // namespace

Result<uint32_t> group_id_of(std::string_view name) {
  uint32_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Only a string that is a decimal number to its last character is taken as an id, without
  // checking that the group exists. "12a" or a value above 32 bits is looked up as a name.
  if (!name.empty() && ec == std::errc() && end == name.data() + name.size()) return id;
  const std::string text(name);
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. It doubles until it reaches 1 MiB,
    // after which the lookup ends as an unknown group.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return static_cast<uint32_t>(found->gr_gid);
    return make_error(ErrorKind::Usage, "unknown group");
  }
}

Status apply_creation_access(int fd, const std::string& path, std::optional<uint32_t> mode,
                             std::optional<uint32_t> group_id) {
  // The group is set before the mode, so that wider group bits never apply to the group the file
  // was created with. The -1 leaves the owner as it is.
  if (group_id && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group_id)) != 0) {
    Error e = access_error(path, errno);
    if (e.kind() == ErrorKind::Permission) e = std::move(e).with_message("not a member of the group");
    return e;
  }
  // A mode asked for is applied exactly, as fchmod ignores the umask. Only the default is reduced:
  // umask 022 gives 0644.
  const mode_t bits = mode ? static_cast<mode_t>(*mode) : (0666 & ~current_umask());
  if (::fchmod(fd, bits) != 0) return access_error(path, errno);
  return ok_status();
}

Status check_own_file(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return access_error(path, errno);
  if (st.st_uid != ::geteuid()) {
    return Error::make(ErrorKind::Permission)
        .with_message("pool file belongs to another user")
        .with_path(path);
  }
  return ok_status();
}

}  // namespace qrl
