// The client through which the commands reach pools: always with a directory, since the
// command finds the default one itself (pool_directory).
#pragma once

#include "commands.h"
#include "pool_files.h"
#include "quorlane.hpp"

namespace qrl::cli {

inline ::quorlane::Client make_client(const Globals& g) {
  return ::quorlane::Client(pool_directory(g.dir));
}

}  // namespace qrl::cli
