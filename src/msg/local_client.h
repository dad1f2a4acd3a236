// The entry point for pools on this machine: one pool directory, in which names resolve.
#pragma once

#include <string>
#include <string_view>

#include "msg/pool_ref.h"
#include "core/result.h"

namespace qrl {

class Pool;
struct PoolInfo;
struct PoolOptions;

class LocalClient {
 public:
  // The default pool directory, $HOME/.quorlane/pools (relative .quorlane/pools when HOME is
  // unset); HOME is read here, once.
  LocalClient();

  LocalClient with_pool_dir(std::string dir) && {
    pool_dir_ = std::move(dir);
    return std::move(*this);
  }

  const std::string& pool_dir() const { return pool_dir_; }

  // Creates the pool file and reports its statistics; nothing stays open.
  Result<PoolInfo> create_pool(const PoolRef& ref, const PoolOptions& options) const;
  Result<Pool> open_pool(const PoolRef& ref) const;
  // Opens the pool, or creates it when no file exists. Safe against other processes doing the
  // same at once: only a fully written pool file ever appears under the name, and the one that
  // loses the race opens the winner's pool.
  Result<Pool> open_or_create_pool(const PoolRef& ref, const PoolOptions& options) const;

 private:
  std::string pool_dir_;
};

}  // namespace qrl
