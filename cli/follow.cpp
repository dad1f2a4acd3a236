// quorlane follow: the messages of a pool as they arrive.
#include <chrono>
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

// The number of a message the stream handed out.
uint64_t message_seq(const std::string& message) { return Message::parse(message).seq; }

void follow_note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quorlane: follow: %s\n", text.c_str());
  std::fflush(stderr);
}

// "messages A to B were dropped before they could be read ...", on standard error.
void note_dropped(uint64_t first, uint64_t last) {
  follow_note(first == last ? "message " + std::to_string(first) +
                                  " was dropped before it could be read (the pool is too small "
                                  "for this rate; see quorlane info)"
                            : "messages " + std::to_string(first) + " to " +
                                  std::to_string(last) +
                                  " were dropped before they could be read (the pool is too "
                                  "small for this rate; see quorlane info)");
}

}  // namespace

int run_follow(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text,
               const std::optional<std::string>& last_text,
               const std::optional<std::string>& max_text,
               const std::optional<std::string>& timeout_text, const Selection& selection,
               const OutputForm& form, bool only_new, bool strict) {
  std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const std::optional<uint64_t> last = parse_optional(last_text, "message count");
  const std::optional<uint64_t> max = parse_optional(max_text, "message count");
  std::optional<uint64_t> timeout = parse_optional(timeout_text, "timeout");
  const TimeRange range = parse_time_range(selection);
  const std::optional<Filter> where_filter = compile_where(selection.where);
  const Filter* where = where_filter ? &*where_filter : nullptr;

  Pool pool = make_client(g).open_pool(pool_ref);
  if (range.since_ns) since = std::max(since.value_or(0), pool.find_time_ns(*range.since_ns));
  if (range.until_ns) {
    // No message stamped later than now can be stamped before the end: what is held is all.
    if (*range.until_ns <= range.now_ns) {
      print_held(resolve_pool_path(g.dir, pool_ref), since, max, selection, range, form, where);
      return kExitOk;
    }
    const uint64_t left_ms = (*range.until_ns - range.now_ns + 999999) / 1000000;
    timeout = std::min(timeout.value_or(UINT64_MAX), left_ms);
  }
  uint64_t printed = 0;
  if (last) {
    // As tail -n N -f: the newest N held (that pass the filters), then what comes after them.
    const NewestHeld held =
        newest_held(resolve_pool_path(g.dir, pool_ref), *last, where, selection.tags);
    for (const std::string& text : held.texts) {
      if (max && printed >= *max) return kExitOk;
      write_line(render_message(text, form));
      ++printed;
    }
    std::fflush(stdout);
    since = held.newest + 1;
  }
  // A start below the oldest message held: the numbers in between are gone, as dropped ones.
  uint64_t start_gap_from = since_text && since ? *since : 0;
  StreamOptions options;
  if (since) options.since(*since);
  // With a filter the limit counts only what is printed, so the stream itself is unbounded.
  if (max && !selection.tags.active() && where == nullptr) options.max(*max - printed);
  if (timeout) options.timeout(std::chrono::milliseconds(*timeout));
  options.from_newest(only_new);
  Stream stream = pool.stream(options);
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t dropped = 0;
  bool damaged = false;
  while (!max || printed < *max) {
    std::optional<std::string> message;
    try {
      message = stream.next();
    } catch (const Error& e) {
      // The stream has passed over the damage and goes on after it.
      if (e.code() != ErrorCode::Corrupt || !e.seq()) throw;
      follow_note(e.message() + " (skipped; run quorlane doctor on the pool)");
      damaged = true;
      continue;
    }
    if (!message) break;
    if (start_gap_from != 0) {
      const uint64_t seq = message_seq(*message);
      if (stream.dropped() == 0 && seq > start_gap_from) {
        note_dropped(start_gap_from, seq - 1);
        if (strict) return kExitFailure;
      }
      start_gap_from = 0;
    }
    if (const uint64_t now = stream.dropped(); now != dropped) {
      // The numbers just below this message's were evicted before the stream reached them.
      const uint64_t seq = message_seq(*message), lost = now - dropped;
      dropped = now;
      note_dropped(seq - lost, seq - 1);
      if (strict) return kExitFailure;
    }
    const bool passes = where == nullptr || where->matches_json(*message);
    if (look_inside) {
      MessageView view(*message);
      if (range.until_ns && view.time_ns() > *range.until_ns) break;
      if (!passes || !selection.tags.matches(view.tags())) continue;
      write_line(view.render(form));
    } else {
      if (!passes) continue;
      write_line(*message);
    }
    std::fflush(stdout);
    ++printed;
  }
  return damaged ? kExitFailure : kExitOk;
}

}  // namespace qrl::cli
