// Who holds a pool's append lock, as the kernel lists whole-file locks in /proc/locks. Anyone
// who can open the file can hold it, so those who wait are told whom to ask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qrl {

struct LockHolder {
  pid_t pid = 0;
  std::string user;  // account name, or the numeric id when it has none
};

// A process other than this one holding a whole-file lock on `path`; absent when none is
// listed (or /proc is not there).
std::optional<LockHolder> find_lock_holder(const std::string& path);

// "process N (user U)", or "another process" when none is listed.
std::string describe_lock_holder(const std::optional<LockHolder>& holder);

}  // namespace qrl
