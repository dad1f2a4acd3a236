// quorlane info: the statistics of one pool, and who can reach its file.
#include <cstdio>

#include "commands.h"
#include "consumer.h"
#include "pool_access.h"
#include "quorlane.hpp"
#include "pool_files.h"
#include "pool_info_text.h"

namespace qrl::cli {

// Prints the pool's figures, then its consumers, then who can reach the file. A failure to read
// the pool leaves the function at once, whereas one in the consumer part is kept as text and the
// rest is still printed.
int run_info(const Globals& g, const std::string& pool, bool json) {
  const std::string path = resolve_pool_path(g.dir, pool);
  PoolInfo s = read_pool_info(path);
  std::optional<ConsumerSummary> consumers;
  std::string consumers_failure;
  try {
    consumers = summarise_consumers(path);
  } catch (const quorlane::Error& e) {
    consumers_failure = e.message();
  }
  const std::optional<PoolAccess> access = examine_access(path, default_dir_or_none());
  if (json) {
    JsonDoc doc;
    JsonObject o = info_json(doc, s);
    // Both members are null when the consumers could not be read, which keeps that case apart from
    // a count of 0.
    o.opt_u64("consumers", consumers ? std::optional<uint64_t>(consumers->count) : std::nullopt)
        .opt_u64("consumers_max_lag", consumers ? std::optional<uint64_t>(consumers->max_lag) : std::nullopt);
    add_access(doc, o, access);
    write_line(doc.text(o));
  } else {
    print_info(s);
    // Two consumers, the slowest 5 behind, give "2 (largest lag 5)".
    const std::string line =
        !consumers ? "unreadable: " + consumers_failure + " (see quorlane doctor)"
        : consumers->count == 0
            ? std::string("none")
            : std::to_string(consumers->count) + " (largest lag " + std::to_string(consumers->max_lag) + ")";
    std::printf("%-10s %s\n", "consumers", line.c_str());
    print_access(access);
  }
  return kExitOk;
}

}  // namespace qrl::cli
