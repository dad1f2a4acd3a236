#include "held_messages.h"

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
                const OutputForm& form, Progress* progress) {
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t printed = 0;
  if (max && *max == 0) return;
  walk_messages(path, since, [&](uint64_t, std::string_view json) {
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

}  // namespace qrl::cli
