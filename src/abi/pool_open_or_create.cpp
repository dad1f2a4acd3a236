// Opening a pool, or creating it when it does not exist yet.
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/pool_ref_arg.h"
#include "msg/local_client.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {
// Equal to the default in pool.cpp; change both together, or the same size of 0 asks for different
// pools.
constexpr uint64_t kDefaultPoolSize = 1048576;
}

extern "C" {

QRLN_API int32_t qrln_pool_open_or_create(qrln_client* client, const char* pool_ref,
                                          uint64_t size_bytes, qrln_pool** out_pool,
                                          qrln_error** out_err) {
  if (client == nullptr) return fail_usage(out_err, "client is null");
  std::optional<qrl::PoolRef> ref = qrl::abi::pool_ref_arg(pool_ref, out_err);
  if (!ref) return -1;
  // Checked before the client is asked for anything, so a null out_pool neither opens nor creates
  // a pool.
  if (out_pool == nullptr) return fail_usage(out_err, "out_pool is null");
  qrl::PoolOptions options;
  // A size of 0 becomes 1048576 bytes, while any other size is passed on as it is.
  options.file_size = size_bytes == 0 ? kDefaultPoolSize : size_bytes;
  auto pool = qrl::LocalClient().with_pool_dir(client->pool_dir).open_or_create_pool(*ref, options);
  if (!pool.ok()) return fail(out_err, std::move(pool).error());
  *out_pool = new qrln_pool{std::move(pool).value()};
  return 0;
}

}  // extern "C"
