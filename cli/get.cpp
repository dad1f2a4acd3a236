// quorlane get: one message by number, or the newest few.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "failure.h"
#include "held_messages.h"
#include "message_view.h"
#include "number_args.h"
#include "pool_client.h"
#include "pool_files.h"
#include "quorlane.hpp"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// "message 5 not found" and the numbers the pool does hold, for someone who guessed wrong.
std::string not_held(uint64_t seq, const std::string& path) {
  // The range is read after the lookup has failed, so it describes the pool at that later moment.
  // If the read itself throws, that failure replaces the "not found" one.
  const std::string text = "message " + std::to_string(seq) + " not found";
  PoolInfo info = read_pool_info(path);
  if (!info.oldest_seq || !info.newest_seq) return text + " (the pool is empty)";
  return text + " (the pool holds " + std::to_string(*info.oldest_seq) + " to " +
         std::to_string(*info.newest_seq) + ")";
}

// get --last N: the newest N messages (that pass `where`), oldest first.
int print_last(const Globals& g, const std::string& pool_ref, uint64_t count,
               const OutputForm& form, const Filter* where) {
  // The texts are collected in full before the first is written. The default TagFilter stands for
  // no tags, as get takes none.
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  for (const std::string& text : newest_held(path, count, where, TagFilter()).texts) {
    write_line(render_message(text, form));
  }
  return kExitOk;
}

}  // namespace

int run_get(const Globals& g, const std::string& pool_ref, const std::optional<std::string>& seq_text,
            const std::optional<std::string>& last_text, bool lite3, const OutputForm& form,
            const std::vector<std::string>& where_texts) {
  // Equal means both or neither were given; past this point exactly one is set, which is why
  // seq_text can be dereferenced below once --last is dealt with.
  if (seq_text.has_value() == last_text.has_value()) {
    throw Failure::usage("give either SEQ or --last N");
  }
  if (seq_text && !where_texts.empty()) {
    throw Failure::usage("--where chooses among messages: give it with --last N, not with SEQ");
  }
  const std::optional<Filter> where = compile_where(where_texts);
  // Checked before the pool is opened, so nothing has been written when it refuses.
  if (lite3 && isatty(STDOUT_FILENO) == 1) {
    throw Failure::usage("refusing to write lite3 bytes to a terminal: redirect standard output");
  }
  if (last_text) {
    return print_last(g, pool_ref, parse_number(*last_text, "message count"), form,
                      where ? &*where : nullptr);
  }
  const uint64_t seq = parse_number(*seq_text, "sequence number");
  Pool pool = make_client(g).open_pool(pool_ref);
  try {
    if (lite3) {
      // The payload is written by its length and without a newline, so zero bytes survive and the
      // output is exactly the frame's payload.
      Lite3Frame frame = pool.get_lite3(seq);
      std::fwrite(frame.payload.data(), 1, frame.payload.size(), stdout);
    } else {
      write_line(render_message(pool.get_json(seq), form));
    }
  } catch (const Error& e) {
    // Only a missing message is reworded, with the numbers the pool holds; other errors go up
    // unchanged. The new failure keeps the path of the caught error.
    if (e.code() != ErrorCode::NotFound) throw;
    throw Failure(QRLN_ERR_NOT_FOUND, not_held(seq, resolve_pool_path(g.dir, pool_ref)), e.path());
  }
  return kExitOk;
}

}  // namespace qrl::cli
