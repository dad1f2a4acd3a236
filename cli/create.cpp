// quorlane create: a new pool, and the pool directory a first pool needs.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands.h"
#include "pool_files.h"
#include "pool_info_text.h"
#include "pool_size.h"
#include "quorlane.hpp"
#include "text.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// mkdir -p.
void make_directories(const std::string& dir) {
  if (dir.empty()) return;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      throw Failure(errno_code(err),
                    std::string("cannot make the pool directory: ") + std::strerror(err),
                    to_utf8_lossy(prefix));
    }
  }
}

}  // namespace

int run_create(const Globals& g, const std::string& pool, const std::optional<std::string>& size) {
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
  if (pool.find('/') == std::string::npos) make_directories(pool_directory(g.dir));
  Client client(pool_directory(g.dir));
  client.create_pool(pool, bytes);
  print_info(read_pool_info(path));
  return kExitOk;
}

}  // namespace qrl::cli
