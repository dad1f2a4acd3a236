/*
 * Chooses the pool directory from the environment or the account database, and refuses names that
 * cannot stand for a pool file. default_pool_directory returns a nonempty QUORLANE_DIR unchanged
 * and otherwise defers to home_pool_directory, which ignores that variable. check_pool_name is
 * separate: it judges the text without touching the file system and reports by throwing.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "msg/pool_ref.h"
#include "pool_files.h"

namespace qrl::cli {

// QUORLANE_DIR first, then HOME.
std::string default_pool_directory() {
  if (const char* env = std::getenv("QUORLANE_DIR"); env != nullptr && *env != '\0') return env;
  return home_pool_directory();
}

// The library reads only HOME; the command, often run from cron or a service where HOME is not
// set, falls back to the home directory of the account.
std::string home_pool_directory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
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
  // Comes first because back() on an empty string is undefined.
  if (ref.empty()) throw Failure::usage("the pool name is empty: give a name such as orders");
  if (ref.back() == '/') {
    throw Failure::usage("invalid pool \"" + ref +
                         "\": a name or path ending in \"/\" names a directory, not a pool file");
  }
  // A newline or a tab in a name would break every listing of the pools.
  for (const char c : ref) {
    // Plain char may be signed: a UTF-8 byte such as 0xc3 would then be negative, pass for a
    // control character and index before the table.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // Indexed by the byte itself, 0x00 to 0x1f, so the order matters: 0x09 finds "tab". DEL,
      // 0x7f, lies outside and is named apart.
      static const char* const names[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                          "BS",  "tab", "newline", "VT", "FF", "carriage return",
                                          "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                          "SYN", "ETB", "CAN", "EM",  "SUB", "escape", "FS", "GS",
                                          "RS",  "US"};
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", u);
      throw Failure::usage(std::string("invalid pool name: it holds a control character (") +
                           (u == 0x7f ? "DEL" : names[u]) + ", " + code +
                           "); use letters, digits, '-', '_' and '.'");
    }
  }
  const size_t slash = ref.rfind('/');
  const std::string last = slash == std::string::npos ? ref : ref.substr(slash + 1);
  // Refuses "." and "a/..", while "..a" passes.
  if (last.find_first_not_of('.') == std::string::npos) {
    throw Failure::usage("invalid pool \"" + ref + "\": a name of dots only is not a pool name");
  }
}

}  // namespace qrl::cli
