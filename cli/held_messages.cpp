/*
 * Walks the messages a pool holds through walk_messages, whose callback ends the walk by returning
 * false. print_held writes messages as they come, while newest_held notes the newest number first
 * and then keeps a sliding window of texts. Both leave the where filter to the walk and test tags
 * themselves.
 */
#include "held_messages.h"

#include <deque>

#include "pool_files.h"
#include "time_query.h"

namespace qrl::cli {

TimeRange parse_time_range(const Selection& selection) {
  TimeRange range;
  range.now_ns = wall_clock_ns();
  if (selection.since_time)
    range.since_ns = parse_time_option(*selection.since_time, "--since-time", range.now_ns);
  if (selection.until_time)
    range.until_ns = parse_time_option(*selection.until_time, "--until-time", range.now_ns);
  return range;
}

void print_held(const std::string& path, std::optional<uint64_t> since,
                std::optional<uint64_t> max, const Selection& selection, const TimeRange& range,
                const OutputForm& form, const quorlane::Filter* where, Progress* progress) {
  // When none of these hold, the walk's text is written as it is and no MessageView is built.
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t printed = 0;
  // The limit is tested only after a message is written, so a limit of 0 has to end here.
  if (max && *max == 0) return;
  walk_messages(path, since, where, [&](uint64_t, std::string_view json) {
    if (progress) progress->advance();
    if (look_inside) {
      MessageView view(json);
      if (range.until_ns && view.time_ns() > *range.until_ns) return false;
      if (!selection.tags.matches(view.tags())) return true;
      write_line(view.render(form));
    } else {
      write_line(json);
    }
    return !max || ++printed < *max;
  });
}

NewestHeld newest_held(const std::string& path, uint64_t count, const quorlane::Filter* where,
                       const TagFilter& tags) {
  NewestHeld held;
  const PoolInfo info = read_pool_info(path);
  if (!info.newest_seq) return held;
  held.newest = *info.newest_seq;
  if (count == 0) return held;
  // Without filters the newest `count` numbers are the answer; with them, every message held
  // is looked at and the last `count` that pass are kept.
  const bool filtered = where != nullptr || tags.active();
  // Newest 10 and count 3 start at 8; newest 2 and count 5 start at 1, where the subtraction would
  // wrap.
  const uint64_t from = filtered || held.newest < count ? 1 : held.newest - count + 1;
  std::deque<std::string> kept;
  walk_messages(path, from, where, [&](uint64_t seq, std::string_view json) {
    if (!tags.active() || tags.matches(MessageView(json).tags())) {
      // Count is at least 1 here, so a full window is never empty when its oldest text is dropped.
      if (kept.size() == count) kept.pop_front();
      kept.emplace_back(json);
    }
    // Stopping at the number noted above lets follow continue from newest + 1 without repeating a
    // message.
    return seq < held.newest;
  });
  held.texts.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return held;
}

}  // namespace qrl::cli
