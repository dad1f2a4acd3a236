// Pool handles: creating, opening and closing pools by name or path.
#include <optional>

#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/pool_ref_arg.h"
#include "core/file_access.h"
#include "core/pool.h"
#include "msg/local_client.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {

// One mebibyte, 1024 * 1024 bytes, taken when the caller gives a size of 0.
constexpr uint64_t kDefaultPoolSize = 1048576;

// Builds a new local client for each call; the pool directory is the one thing taken from the
// handle, which the caller must have checked for null.
qrl::LocalClient client_of(const qrln_client* client) {
  return qrl::LocalClient().with_pool_dir(client->pool_dir);
}

// Shared last step of opening and creating: moves the pool into a heap handle that the caller owns
// until qrln_pool_free. The out_pool check sits here, so errors met earlier are reported in its
// place.
int32_t store_pool(qrl::Pool pool, qrln_pool** out_pool, qrln_error** out_err) {
  if (out_pool == nullptr) return fail_usage(out_err, "out_pool is null");  // closes the pool
  *out_pool = new qrln_pool{std::move(pool)};
  return 0;
}

}  // namespace

extern "C" {

QRLN_API int32_t qrln_pool_create(qrln_client* client, const char* pool_ref, uint64_t size_bytes,
                                  qrln_pool** out_pool, qrln_error** out_err) {
  // Starting from the init defaults leaves mode and group unset, so only the size is chosen here.
  qrln_pool_create_options options;
  qrln_pool_create_options_init(&options);
  options.size_bytes = size_bytes;
  return qrln_pool_create_with_options(client, pool_ref, &options, out_pool, out_err);
}

QRLN_API int32_t qrln_pool_open(qrln_client* client, const char* pool_ref, qrln_pool** out_pool,
                                qrln_error** out_err) {
  if (client == nullptr) return fail_usage(out_err, "client is null");
  std::optional<qrl::PoolRef> ref = qrl::abi::pool_ref_arg(pool_ref, out_err);
  if (!ref) return -1;
  auto opened = client_of(client).open_pool(*ref);
  if (!opened.ok()) return fail(out_err, std::move(opened).error());
  return store_pool(std::move(opened).value(), out_pool, out_err);
}

QRLN_API void qrln_pool_free(qrln_pool* pool) { delete pool; }

QRLN_API void qrln_pool_create_options_init(qrln_pool_create_options* options) {
  if (options == nullptr) return;
  *options = qrln_pool_create_options{0, 0, 0, nullptr};
}

QRLN_API int32_t qrln_pool_create_with_options(qrln_client* client, const char* pool_ref,
                                               const qrln_pool_create_options* options,
                                               qrln_pool** out_pool, qrln_error** out_err) {
  if (client == nullptr) return fail_usage(out_err, "client is null");
  std::optional<qrl::PoolRef> ref = qrl::abi::pool_ref_arg(pool_ref, out_err);
  if (!ref) return -1;
  if (options == nullptr) return fail_usage(out_err, "options is null");
  qrl::PoolOptions converted;
  converted.file_size = options->size_bytes == 0 ? kDefaultPoolSize : options->size_bytes;
  // Without has_mode the mode stays as PoolOptions sets it, so a mode of 0 can still be asked for.
  if (options->has_mode != 0) converted.mode = options->mode;
  if (options->group != nullptr) {
    // The group is looked up before the pool is created, so a failed lookup creates nothing.
    auto gid = qrl::group_id_of(options->group);
    if (!gid.ok()) return fail(out_err, std::move(gid).error());
    converted.group_id = *gid;
  }
  qrl::LocalClient local = client_of(client);
  auto created = local.create_pool(*ref, converted);
  if (!created.ok()) return fail(out_err, std::move(created).error());
  // The handle does not come from the creation: the pool is opened by the same reference in a
  // second step, which can fail on its own.
  auto opened = local.open_pool(*ref);
  if (!opened.ok()) return fail(out_err, std::move(opened).error());
  return store_pool(std::move(opened).value(), out_pool, out_err);
}

}  // extern "C"
