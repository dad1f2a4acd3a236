// A pool's information into the caller's record.
#include "abi/fail.h"
#include "abi/handles.h"
#include "msg/pool_stats.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

QRLN_API int32_t qrln_pool_info(qrln_pool* pool, struct qrln_pool_info* out_info,
                                qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (out_info == nullptr) return fail_usage(out_err, "out_info is null");
  // The record is written only once the statistics have been read, so a failure here leaves the
  // caller's out_info as it was.
  auto stats = qrl::pool_stats(pool->pool);
  if (!stats.ok()) return fail(out_err, std::move(stats).error());
  // Refers into stats, which must outlive the copying below.
  const qrl::PoolInfo& info = stats->info;
  *out_info = {};
  out_info->file_size = info.file_size;
  out_info->index_offset = info.index_offset;
  out_info->index_capacity = info.index_capacity;
  out_info->index_size_bytes = info.index_size_bytes;
  out_info->ring_offset = info.ring_offset;
  out_info->ring_size = info.ring_size;
  // The optional numbers are flattened for C: an absent one is stored as 0, as are the absent
  // timestamps below, and a present one, say 7, is stored as 7.
  out_info->oldest_seq = info.oldest_seq.value_or(0);
  out_info->newest_seq = info.newest_seq.value_or(0);
  out_info->message_count = info.message_count;
  out_info->used_bytes = info.bytes_used;
  out_info->free_bytes = info.bytes_free;
  out_info->utilization_bp = info.utilization_bp;
  out_info->oldest_timestamp_ns = stats->oldest_timestamp_ns.value_or(0);
  out_info->newest_timestamp_ns = stats->newest_timestamp_ns.value_or(0);
  return 0;
}

}  // extern "C"
