// The messages a pool holds now, printed by follow (with an end in the past) and export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "message_view.h"
#include "progress.h"

namespace quorlane {
class Filter;
}

namespace qrl::cli {

// The --since-time and --until-time of a selection, read against one reading of the clock.
struct TimeRange {
  uint64_t now_ns = 0;
  std::optional<uint64_t> since_ns;
  std::optional<uint64_t> until_ns;
};

TimeRange parse_time_range(const Selection& selection);

// The messages held now, from `since` on, that the selection and `where` (when not null) keep,
// up to `max` of them.
void print_held(const std::string& path, std::optional<uint64_t> since,
                std::optional<uint64_t> max, const Selection& selection, const TimeRange& range,
                const OutputForm& form, const quorlane::Filter* where,
                Progress* progress = nullptr);

// The newest `count` messages held now that pass `where` and the tags, oldest first, and the
// newest number held when the walk began (0 for an empty pool).
struct NewestHeld {
  std::vector<std::string> texts;
  uint64_t newest = 0;
};
NewestHeld newest_held(const std::string& path, uint64_t count, const quorlane::Filter* where,
                       const TagFilter& tags);

}  // namespace qrl::cli
