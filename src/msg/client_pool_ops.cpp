// The client's two operations on pool files: both resolve the reference, then call the engine.
#include "msg/local_client.h"
#include "core/pool.h"
#include "core/pool_info.h"

namespace qrl {

Result<PoolInfo> LocalClient::create_pool(const PoolRef& ref, const PoolOptions& options) const {
  QRLN_TRY_ASSIGN(std::string path, ref.resolve_local_path(pool_dir_));
  QRLN_TRY_ASSIGN(Pool pool, Pool::create(path, options));
  return pool.info();  // the pool closes as it goes out of scope, also after a failure
}

Result<Pool> LocalClient::open_pool(const PoolRef& ref) const {
  QRLN_TRY_ASSIGN(std::string path, ref.resolve_local_path(pool_dir_));
  return Pool::open(path);
}

}  // namespace qrl
