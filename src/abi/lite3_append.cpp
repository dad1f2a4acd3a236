// Appending a lite3 document the caller built: checked for the message layout, stored unchanged.
#include "abi/durability.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "msg/pool_api_ext.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

// Tests the arguments, then hands the caller's bytes to append_lite3_now and returns the number of
// the new message. Unlike the JSON append, it requires out_seq, and tests it before the append so
// that a null can't be discovered after the message is stored.
QRLN_API int32_t qrln_pool_append_lite3(qrln_pool* pool, const uint8_t* lite3_bytes,
                                        size_t lite3_len, uint32_t durability, uint64_t* out_seq,
                                        qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (out_seq == nullptr) return fail_usage(out_err, "out_seq is null");
  if (lite3_bytes == nullptr) return fail_usage(out_err, "lite3_bytes is null");
  std::optional<qrl::Durability> mode = qrl::abi::durability_from(durability);
  if (!mode) return fail_usage(out_err, "invalid durability");
  // The span only borrows the caller's bytes, which must stay valid during the call.
  auto seq = qrl::append_lite3_now(pool->pool, std::span<const uint8_t>(lite3_bytes, lite3_len),
                                   *mode);
  if (!seq.ok()) return fail(out_err, std::move(seq).error());
  *out_seq = *seq;
  return 0;
}

}  // extern "C"
