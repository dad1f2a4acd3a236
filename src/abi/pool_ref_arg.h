// The pool_ref argument of the pool functions: "scheme://..." is remote, anything with a "/"
// a path, else a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "abi/c_text.h"
#include "abi/fail.h"
#include "api/pool_ref.h"

namespace qrl::abi {

// nullopt after storing the Usage error through out_err.
inline std::optional<PoolRef> pool_ref_arg(const char* pool_ref, qrln_error** out_err) {
  if (pool_ref == nullptr) {
    fail_usage(out_err, "pool_ref is null");
    return std::nullopt;
  }
  std::string_view text(pool_ref);
  if (!is_utf8(text)) {
    fail_usage(out_err, "pool_ref is not valid UTF-8");
    return std::nullopt;
  }
  if (text.find("://") != std::string_view::npos) {
    fail_usage(out_err, "remote pool refs are not supported in v0");
    return std::nullopt;
  }
  if (text.find('/') != std::string_view::npos) return PoolRef::path(std::string(text));
  return PoolRef::name(std::string(text));
}

}  // namespace qrl::abi
