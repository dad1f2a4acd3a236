// quorlane append: JSON messages from the command line or standard input.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "advice.h"
#include "commands.h"
#include "failure.h"
#include "input_lines.h"
#include "lock_wait_notice.h"
#include "pool_client.h"
#include "quorlane.hpp"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// The library's failure, with the byte where the JSON text stops being JSON when it says
// "invalid json".
Failure append_failure(const Error& e, const std::string& text) {
  std::string message = e.message();
  if (message == "invalid json") message += json_error_position(text);
  return Failure(static_cast<int32_t>(e.code()), message, e.path());
}

}  // namespace

int run_append(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& json, const std::vector<std::string>& tags,
               bool flush, bool quiet) {
  Pool pool = make_client(g).open_pool(pool_ref);
  LockWaitNotice notice(resolve_pool_path(g.dir, pool_ref));
  const Durability durability = flush ? Durability::Flush : Durability::Fast;
  const auto append = [&](const std::string& data) {
    return with_lock_notice(notice, [&] { return pool.append_json(data, tags, durability); });
  };
  if (json && *json != "-") {
    std::string stored;
    try {
      stored = append(*json);
    } catch (const Error& e) {
      throw append_failure(e, *json);
    }
    if (!quiet) write_line(stored);
    return kExitOk;
  }
  // One JSON object per line, as `jq -c` writes them; blank lines carry nothing.
  std::string line;
  for (uint64_t n = 1; read_line(std::cin, line); ++n) {
    if (blank(line)) continue;
    std::string stored;
    try {
      stored = append(line);
    } catch (const Error& e) {
      throw append_failure(e, line).within("line " + std::to_string(n));
    }
    if (!quiet) {
      write_line(stored);
      std::fflush(stdout);
    }
  }
  if (std::cin.bad()) throw Failure(QRLN_ERR_IO, "cannot read standard input");
  return kExitOk;
}

}  // namespace qrl::cli
