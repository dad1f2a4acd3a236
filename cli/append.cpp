// quorlane append: JSON messages from the command line or standard input.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "advice.h"
#include "commands.h"
#include "failure.h"
#include "input_lines.h"
#include "interrupt.h"
#include "lock_wait_notice.h"
#include "pool_client.h"
#include "progress.h"
#include "quorlane.hpp"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Progress appears from this much work on.
constexpr uint64_t kLargeInput = 4u << 20;   // bytes of a file
constexpr uint64_t kLargeCount = 10000;      // messages from a pipe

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
  if (json && *json != "-") {
    std::string stored;
    try {
      stored = with_lock_notice(notice, [&] { return pool.append_json(*json, tags, durability); });
    } catch (const Error& e) {
      throw append_failure(e, *json);
    }
    if (!quiet) write_line(stored);
    return kExitOk;
  }
  // One JSON object per line, as `jq -c` writes them; blank lines carry nothing.
  InterruptWatch watch;
  const uint64_t input_bytes = input_file_size(STDIN_FILENO);
  Progress progress = input_bytes > 0 ? Progress("append", input_bytes, kLargeInput)
                                      : Progress("append", Progress::Counting{"messages stored"},
                                                 kLargeCount);
  uint64_t stored = 0, last_seq = 0;
  std::string line;
  for (uint64_t n = 1; !watch.signal_seen() && read_line(std::cin, line); ++n) {
    progress.advance(input_bytes > 0 ? line.size() + 1 : 0);
    if (blank(line)) continue;
    Appended appended;
    try {
      with_lock_notice(notice, [&] {
        if (quiet) {
          appended.seq = pool.append_seq(line, tags, durability);
        } else {
          appended = pool.append(line, tags, durability);
        }
      });
    } catch (const Error& e) {
      progress.finish();
      note_stored("append", "stored", stored, last_seq);
      throw line_failure(append_failure(e, line), line, n);
    }
    ++stored;
    last_seq = appended.seq;
    if (input_bytes == 0) progress.advance(1);
    if (!quiet) {
      write_line(appended.json);
      std::fflush(stdout);
    }
  }
  progress.finish();
  if (watch.signal_seen()) {
    note_stored("append", "stored", stored, last_seq);
    return InterruptWatch::exit_status();
  }
  if (std::cin.bad()) throw Failure(QRLN_ERR_IO, "cannot read standard input");
  return kExitOk;
}

}  // namespace qrl::cli
