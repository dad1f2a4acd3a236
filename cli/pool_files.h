// What the command needs of the storage engine beyond the C interface: pool statistics, the
// pools of a directory and an ordered walk over the live messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pool_info.h"
#include "failure.h"
#include "quorlane.hpp"

namespace qrl::cli {

// The pool directory: `dir` when given, else the default under HOME (or, with HOME unset,
// under the account's home directory). Throws Failure when there is none.
std::string pool_directory(const std::optional<std::string>& dir);
std::string default_pool_directory();
// The pool directory under the home directory, whatever QUORLANE_DIR says: the one the command
// keeps private (0700, with its parent). Throws Failure when there is no home directory.
std::string home_pool_directory();

// Refuses what cannot name a pool file: "", names or paths ending in "/", and a last
// component of dots only. Throws a Usage Failure.
void check_pool_name(const std::string& ref);

// The file a pool reference names, by the rules of the C interface (a reference holding "/"
// is a path; "://" is refused). Throws Failure.
std::string resolve_pool_path(const std::optional<std::string>& dir, const std::string& ref);

// Opens the pool file and reads its statistics. Throws Failure.
PoolInfo read_pool_info(const std::string& path);

struct ListedPool {
  std::string name;  // file name without ".quorlane"
  std::string path;
  std::optional<PoolInfo> info;  // absent when the pool could not be read
  std::optional<Failure> failure;
};

// The pool files (names ending in ".quorlane") of a directory, by name. Throws Failure when
// the directory cannot be read.
std::vector<ListedPool> list_pools(const std::string& dir);

// Hands each live message's JSON text (the library's text) to `emit`, oldest first, from
// `since` on, up to the newest message of the pool when the walk starts; stops early when
// `emit` returns false. Messages evicted during the walk are skipped. Returns the sequence
// number of the last message handed out, 0 for none. Throws Failure, also when the walk
// cannot reach the newest message (a damaged ring).
uint64_t walk_messages(const std::string& path, std::optional<uint64_t> since,
                       const std::function<bool(uint64_t seq, std::string_view json)>& emit);
// The same, handing out only the messages that pass `where` (when not null): each stored
// document is tested in place, and only those that pass are rendered as JSON text.
uint64_t walk_messages(const std::string& path, std::optional<uint64_t> since,
                       const quorlane::Filter* where,
                       const std::function<bool(uint64_t seq, std::string_view json)>& emit);

// Compiles the --where expressions; a bad one is a Usage Failure naming the byte.
std::optional<quorlane::Filter> compile_where(const std::vector<std::string>& expressions);

}  // namespace qrl::cli
