// The messages a pool holds now, printed by follow (with an end in the past) and export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"
#include "message_view.h"
#include "progress.h"

namespace qrl::cli {

// The --since-time and --until-time of a selection, read against one reading of the clock.
struct TimeRange {
  uint64_t now_ns = 0;
  std::optional<uint64_t> since_ns;
  std::optional<uint64_t> until_ns;
};

TimeRange parse_time_range(const Selection& selection);

// The messages held now, from `since` on, that the selection keeps, up to `max` of them.
void print_held(const std::string& path, std::optional<uint64_t> since,
                std::optional<uint64_t> max, const Selection& selection, const TimeRange& range,
                const OutputForm& form, Progress* progress = nullptr);

}  // namespace qrl::cli
