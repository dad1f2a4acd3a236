// A pool's information with the times of its oldest and newest messages as nanosecond counts,
// for callers that want numbers rather than text.
#pragma once

#include <cstdint>
#include <optional>

#include "core/pool.h"
#include "core/pool_info.h"
#include "core/result.h"

namespace qrl {

struct PoolStats {
  PoolInfo info;
  std::optional<uint64_t> oldest_timestamp_ns;  // absent when empty or evicted meanwhile
  std::optional<uint64_t> newest_timestamp_ns;
};

Result<PoolStats> pool_stats(const Pool& pool);

}  // namespace qrl
