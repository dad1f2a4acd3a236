// Finding a message by time.
#include "abi/fail.h"
#include "abi/handles.h"
#include "msg/find_time.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

// Passes a timestamp in nanoseconds to qrl::find_time and stores the sequence number it finds;
// out_seq is written only on success, and a failed search is reported through out_err with -1.
QRLN_API int32_t qrln_pool_find_time(qrln_pool* pool, uint64_t timestamp_ns, uint64_t* out_seq,
                                     qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (out_seq == nullptr) return fail_usage(out_err, "out_seq is null");
  qrl::Result<uint64_t> seq = qrl::find_time(pool->pool, timestamp_ns);
  if (!seq.ok()) return fail(out_err, std::move(seq).error());
  *out_seq = seq.value();
  return 0;
}

}  // extern "C"
