#include "msg/pool_stats.h"

namespace qrl {
namespace {

// The stored time of a message, read like every other read: a frame overwritten meanwhile
// leaves the time absent rather than wrong.
std::optional<uint64_t> timestamp_of(const Pool& pool, std::optional<uint64_t> seq) {
  if (!seq) return std::nullopt;
  auto frame = pool.get(*seq);
  if (!frame.ok()) return std::nullopt;
  const uint64_t ts = frame->timestamp_ns;
  if (!pool.recheck(*frame).ok()) return std::nullopt;
  return ts;
}

}  // namespace

Result<PoolStats> pool_stats(const Pool& pool) {
  QRLN_TRY_ASSIGN(PoolInfo info, pool.info());
  PoolStats stats{std::move(info), std::nullopt, std::nullopt};
  // Tied to the text times: a time the information could not read stays absent here too.
  if (stats.info.oldest_time) stats.oldest_timestamp_ns = timestamp_of(pool, stats.info.oldest_seq);
  if (stats.info.newest_time) stats.newest_timestamp_ns = timestamp_of(pool, stats.info.newest_seq);
  return stats;
}

}  // namespace qrl
