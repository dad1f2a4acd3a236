#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "msg/pool_ref.h"
#include "pool_files.h"

namespace qrl::cli {

// The library reads only HOME; the command, often run from cron or a service where HOME is
// not set, falls back to the home directory of the account.
std::string default_pool_directory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    } else {
      throw Failure::usage(
          "no pool directory: HOME is not set and the account has no home directory; give "
          "--dir DIR");
    }
  }
  return default_pool_dir(home);
}

void check_pool_name(const std::string& ref) {
  if (ref.empty()) throw Failure::usage("the pool name is empty: give a name such as orders");
  if (ref.back() == '/') {
    throw Failure::usage("invalid pool \"" + ref +
                         "\": a name or path ending in \"/\" names a directory, not a pool file");
  }
  const size_t slash = ref.rfind('/');
  const std::string last = slash == std::string::npos ? ref : ref.substr(slash + 1);
  if (last.find_first_not_of('.') == std::string::npos) {
    throw Failure::usage("invalid pool \"" + ref + "\": a name of dots only is not a pool name");
  }
}

}  // namespace qrl::cli
