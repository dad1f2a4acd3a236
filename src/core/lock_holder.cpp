/*
 * Finds who holds a lock by matching the file's device and inode against the kernel's lock list,
 * then turns the process id into a user name. The result is a snapshot for messages: the holder
 * may have let go or exited by the time it is read.
 */
#include "core/lock_holder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace qrl {

namespace {

std::string user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  // An account without an entry, or a failed lookup, is shown by its number.
  return std::to_string(uid);
}

}  // namespace

std::optional<LockHolder> find_lock_holder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  // Lines such as "3: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; the waiters of a lock
  // are listed as "3: -> FLOCK ...".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, type, advisory, access, device;
    long pid = 0;
    // A waiter's line has "->" in this place, so it is skipped too.
    if (!(in >> number >> type) || type != "FLOCK") continue;
    if (!(in >> advisory >> access >> pid >> device)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // Device numbers are hexadecimal and the inode is decimal: "08:01:5678" gives 8, 1 and 5678.
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != ::major(st.st_dev) || min != ::minor(st.st_dev) || ino != st.st_ino) continue;
    if (pid == ::getpid()) continue;  // this process holds it (a flushing append, say)
    LockHolder holder;
    holder.pid = static_cast<pid_t>(pid);
    struct stat proc;
    const std::string dir = "/proc/" + std::to_string(pid);
    // The owner of the process's /proc directory stands for its user; if the process is already
    // gone, the id is still reported.
    holder.user = ::stat(dir.c_str(), &proc) == 0 ? user_name(proc.st_uid) : "unknown";
    return holder;
  }
  return std::nullopt;
}

std::string describe_lock_holder(const std::optional<LockHolder>& holder) {
  if (!holder) return "another process";
  return "process " + std::to_string(holder->pid) + " (user " + holder->user + ")";
}

}  // namespace qrl
