// The pool_ref argument of the pool functions, read by the one pool-reference parser.
#pragma once

#include <optional>

#include "abi/fail.h"
#include "msg/pool_ref.h"

namespace qrl::abi {

// nullopt after storing the Usage error through out_err. A NULL reference is the C interface's
// own argument failure; the text is read as everywhere.
inline std::optional<PoolRef> pool_ref_arg(const char* pool_ref, qrln_error** out_err) {
  if (pool_ref == nullptr) {
    fail_usage(out_err, "pool_ref is null");
    return std::nullopt;
  }
  Result<PoolRef> ref = PoolRef::parse(pool_ref);
  if (!ref.ok()) {
    fail(out_err, std::move(ref).error());
    return std::nullopt;
  }
  return std::move(ref).value();
}

}  // namespace qrl::abi
