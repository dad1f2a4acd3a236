// quorlane create: a new pool, and the pool directory a first pool needs.
#include <string>

#include "commands.h"
#include "core/file_access.h"
#include "pool_access.h"
#include "pool_files.h"
#include "pool_info_text.h"
#include "pool_size.h"
#include "quorlane.hpp"
#include "text.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
int run_create(const Globals& g, const std::string& pool, const std::optional<std::string>& size,
               const CreateAccess& access) {
  check_pool_name(pool);
  uint64_t bytes = 0;  // the library's default
  if (size) {
    std::optional<uint64_t> parsed = parse_size(*size);
    if (!parsed) {
      throw Failure::usage("invalid size \"" + *size + "\": give bytes or a number with K, M or G");
    }
    // The library's 0 means its default; on the command line it is a mistake.
    if (*parsed == 0) {
      throw Failure::usage("size " + *size + " makes no pool: leave --size out for the " +
                           "default of 1M, or give a size such as 64K");
    }
    const uint64_t smallest = smallest_pool_size();
    if (*parsed < smallest) {
      throw Failure::usage("size " + *size + " is too small: the ring could not hold even one " +
                           "small message; the smallest size that works is " +
                           std::to_string(smallest) + " bytes");
    }
    bytes = *parsed;
  }
  const std::string path = resolve_pool_path(g.dir, pool);
  // A name lives in the pool directory, which a first pool may have to bring into being.
  const std::string default_dir = default_dir_or_none();
  if (pool.find('/') == std::string::npos) make_pool_directories(pool_directory(g.dir), default_dir);
  CreateOptions options;
  options.size(bytes);
  if (access.mode) options.mode(parse_mode(*access.mode));
  if (access.group) {
    if (!group_id_of(*access.group).ok()) {
      throw Failure::usage("unknown group \"" + *access.group + "\": give a group name or id");
    }
    options.group(*access.group);
  }
  Client(pool_directory(g.dir)).create_pool(pool, options);
  print_info(read_pool_info(path));
  print_access(examine_access(path, default_dir));
  return kExitOk;
}

}  // namespace qrl::cli
