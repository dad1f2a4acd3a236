// What the command needs of the storage engine beyond the C interface: pool statistics, the
// pools of a directory and an ordered walk over the live messages. Plain types only, so that
// callers need not see the engine's classes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace qrl::cli {

struct PoolSummary {
  std::string path;  // UTF-8 form, as resolved
  uint64_t file_size = 0;
  uint64_t index_offset = 0;
  uint32_t index_capacity = 0;
  uint64_t index_size_bytes = 0;
  uint64_t ring_offset = 0;
  uint64_t ring_size = 0;
  std::optional<uint64_t> oldest_seq;
  std::optional<uint64_t> newest_seq;
  uint64_t message_count = 0;
  uint64_t bytes_used = 0;
  uint64_t bytes_free = 0;
  uint64_t utilization_bp = 0;
  std::optional<std::string> oldest_time;
  std::optional<std::string> newest_time;
  std::optional<uint64_t> oldest_age_ms;
  std::optional<uint64_t> newest_age_ms;
};

// The pool directory: `dir` when given, else the default under HOME.
std::string pool_directory(const std::optional<std::string>& dir);

// The file a pool reference names, by the rules of the C interface (a reference holding "/"
// is a path; "://" is refused). Throws Failure.
std::string resolve_pool_path(const std::optional<std::string>& dir, const std::string& ref);

// Opens the pool file and reads its statistics. Throws Failure.
PoolSummary read_pool_summary(const std::string& path);

struct ListedPool {
  std::string name;  // file name without ".quorlane"
  std::string path;
  std::optional<PoolSummary> summary;  // absent when the pool could not be read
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

}  // namespace qrl::cli
