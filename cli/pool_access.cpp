/*
 * Works out from stat which other users can reach a pool file, and creates pool directories with
 * fitting modes. examine_access gathers everything, warnings included, into one PoolAccess;
 * print_access and add_access only format it, and both show nothing when it is absent. The
 * default_dir argument decides both when a readable pool earns a warning and which new directories
 * are made private.
 */
#include "pool_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "failure.h"
#include "pool_files.h"
#include "quorlane.h"
#include "text.h"

namespace qrl::cli {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersRead = S_IRGRP | S_IROTH;
constexpr mode_t kOthersSearch = S_IXGRP | S_IXOTH;

std::string account_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call returns 0 with `found` null when the account does not exist, so both are tested. The
  // name lies in `buf` and is copied into the result before the buffer goes.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

// Works on the text alone: "pool" gives ".", "/pool" gives "/" and "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string mode_text(uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

uint32_t parse_mode(const std::string& text) {
  const auto invalid = [&] {
    return Failure::usage("invalid mode \"" + text +
                          "\": give octal permission bits such as 0600 or 0640");
  };
  // At most four digits, so the sum below cannot overflow. "640" runs 6, 52, 416, which is octal
  // 0640.
  if (text.empty() || text.size() > 4) throw invalid();
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') throw invalid();
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  // Four octal digits can still carry the setuid, setgid or sticky bit, as "1777" does; those are
  // refused here.
  if (mode > 0777) throw invalid();
  return mode;
}

std::optional<PoolAccess> examine_access(const std::string& path, const std::string& default_dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  PoolAccess a;
  a.mode = st.st_mode & 07777;
  a.owner = account_name(st.st_uid);
  a.group = group_name(st.st_gid);
  const std::string file = to_utf8_lossy(path);
  if (st.st_mode & kOthersWrite) {
    a.warnings.push_back("other users can write the pool file (mode " + mode_text(a.mode) +
                         "): they can change or destroy its messages; chmod go-w " + file);
  }
  // Whoever can write the directory of the real file can replace it, so symbolic links are
  // followed first. The path as given serves when it cannot be resolved.
  const std::optional<std::string> real = real_path(path);
  const std::string dir = parent_of(real.value_or(path));
  struct stat dst;
  const bool have_dir = ::stat(dir.c_str(), &dst) == 0;
  // In a sticky directory (/tmp) others may add files but not replace this one.
  if (have_dir && (dst.st_mode & kOthersWrite) && !(dst.st_mode & S_ISVTX)) {
    a.warnings.push_back("other users can write the pool's directory " + to_utf8_lossy(dir) +
                         ": they can replace the pool file");
  }
  // Both sides are resolved, so a default directory reached through a link still compares equal.
  // If default_dir cannot be resolved, the read warning is left out.
  const std::optional<std::string> default_real = real_path(default_dir);
  if (have_dir && default_real && *default_real == dir && (st.st_mode & kOthersRead)) {
    // Reachable only when the directory and its parent let them through as well.
    struct stat pst;
    // Mode 0700 on either the directory or its parent is enough to silence the warning, even for a
    // pool of mode 0644.
    const bool parent_open = ::stat(parent_of(dir).c_str(), &pst) == 0 && (pst.st_mode & kOthersSearch);
    if ((dst.st_mode & kOthersSearch) && parent_open) {
      a.warnings.push_back("other users can read the pool in the default directory (mode " +
                           mode_text(a.mode) + "): chmod go-rwx " + file +
                           ", or share it on purpose with quorlane create --mode --group");
    }
  }
  return a;
}

std::string default_dir_or_none() {
  try {
    return home_pool_directory();
  } catch (const Failure&) {
    return "";
  }
}

void print_access(const std::optional<PoolAccess>& a) {
  if (!a) return;
  std::printf("%-10s %s\n", "mode", mode_text(a->mode).c_str());
  std::printf("%-10s %s\n", "owner", a->owner.c_str());
  std::printf("%-10s %s\n", "group", a->group.c_str());
  for (const std::string& w : a->warnings) std::printf("%-10s %s\n", "warning", w.c_str());
}

yyjson_mut_val* warnings_json(JsonDoc& doc, const std::vector<std::string>& warnings) {
  yyjson_mut_val* array = doc.array();
  for (const std::string& w : warnings) {
    // The text is copied into the document, so `warnings` may be gone by the time the JSON is
    // written.
    yyjson_mut_arr_add_strncpy(doc.raw(), array, w.data(), w.size());
  }
  return array;
}

void add_access(JsonDoc& doc, JsonObject& o, const std::optional<PoolAccess>& a) {
  if (!a) return;
  o.str("mode", mode_text(a->mode))
      .str("owner", a->owner)
      .str("group", a->group)
      .val("warnings", warnings_json(doc, a->warnings));
}

void make_pool_directories(const std::string& dir, const std::string& default_dir) {
  if (dir.empty()) return;
  const bool is_default = dir == default_dir;
  const std::string parent = parent_of(dir);
  // Makes each prefix from the top down, since mkdir needs the parent to exist: "/a/b" gives "/a",
  // then "/a/b". Starting at 1 keeps a leading slash from yielding an empty prefix.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    const bool private_dir = is_default && (prefix == dir || prefix == parent);
    // The umask narrows 0777 for ordinary directories. One that exists already counts as made and
    // keeps its mode, even the default one.
    if (::mkdir(prefix.c_str(), private_dir ? 0700 : 0777) != 0 && errno != EEXIST) {
      // Saved at once, because building the message may change errno.
      const int err = errno;
      throw Failure(errno_code(err),
                    std::string("cannot make the pool directory: ") + std::strerror(err),
                    to_utf8_lossy(prefix));
    }
  }
}

}  // namespace qrl::cli
