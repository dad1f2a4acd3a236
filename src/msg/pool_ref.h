// A reference to a pool: a name resolved in a pool directory, a file path, or a remote
// reference (which no local operation accepts).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qrl {

// Joins with the platform rule: a separator only between a non-empty base that does not
// already end in one and the new component.
std::string join_path(std::string_view base, std::string_view component);

// What a pool name gains to become its file name.
inline constexpr std::string_view kPoolSuffix = ".quorlane";

// The default pool directory of a home directory: HOME/.quorlane/pools.
std::string default_pool_dir(std::string_view home);

class PoolRef {
 public:
  enum class Kind { Name, Path, Remote };

  // The reading of a reference text that the C interface and the command share: "scheme://..."
  // is remote, anything else holding a "/" a path, the rest a name. Usage "pool_ref is not valid
  // UTF-8" for text that is not.
  static Result<PoolRef> parse(std::string_view text);

  static PoolRef name(std::string text) { return PoolRef(Kind::Name, std::move(text)); }
  static PoolRef path(std::string path_bytes) { return PoolRef(Kind::Path, std::move(path_bytes)); }
  static PoolRef remote(std::string text) { return PoolRef(Kind::Remote, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The path of the pool file this reference denotes.
  Result<std::string> resolve_local_path(std::string_view pool_dir) const;

 private:
  PoolRef(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace qrl
