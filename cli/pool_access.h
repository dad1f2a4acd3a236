// Who can reach a pool file: its mode, owner and group, the warnings when others can write it
// (or read it where the user made no choice), and the private default pool directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_out.h"

namespace qrl::cli {

struct PoolAccess {
  uint32_t mode = 0;  // permission bits
  std::string owner;  // account name, or the numeric id
  std::string group;
  std::vector<std::string> warnings;
};

// The file's access and what it lets other users do; absent when the file cannot be looked at.
// `default_dir` is the default pool directory, where a readable pool is a warning too.
std::optional<PoolAccess> examine_access(const std::string& path, const std::string& default_dir);

// "0640".
std::string mode_text(uint32_t mode);

// Reads "0640" or "640" (octal permission bits, at most 0777). Throws a Usage Failure.
uint32_t parse_mode(const std::string& text);

// The pool directory under the home directory (not QUORLANE_DIR, a choice of the user's), where
// readable pools are warned about and which is made private; "" when there is none.
std::string default_dir_or_none();

// The rows "mode", "owner", "group" and a "warning" row for each warning, as info prints them.
void print_access(const std::optional<PoolAccess>& access);

// The same as members "mode", "owner", "group" and "warnings" of `o`.
void add_access(JsonDoc& doc, JsonObject& o, const std::optional<PoolAccess>& access);

// The warnings alone, as a JSON array.
yyjson_mut_val* warnings_json(JsonDoc& doc, const std::vector<std::string>& warnings);

// Makes the directories of `dir` that are missing. The default pool directory and its parent
// (.quorlane) are made 0700: pools hold messages in the clear. Throws Failure.
void make_pool_directories(const std::string& dir, const std::string& default_dir);

}  // namespace qrl::cli
