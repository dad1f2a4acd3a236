// quorlane info: the statistics of one pool.
#include <cstdio>

#include "commands.h"
#include "consumer.h"
#include "quorlane.hpp"
#include "pool_files.h"
#include "pool_info_text.h"

namespace qrl::cli {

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
  if (json) {
    JsonDoc doc;
    JsonObject o = info_json(doc, s);
    o.opt_u64("consumers", consumers ? std::optional<uint64_t>(consumers->count) : std::nullopt)
        .opt_u64("consumers_max_lag", consumers ? std::optional<uint64_t>(consumers->max_lag) : std::nullopt);
    write_line(doc.text(o));
  } else {
    print_info(s);
    const std::string line =
        !consumers ? "unreadable: " + consumers_failure + " (see quorlane doctor)"
        : consumers->count == 0
            ? std::string("none")
            : std::to_string(consumers->count) + " (largest lag " + std::to_string(consumers->max_lag) + ")";
    std::printf("%-10s %s\n", "consumers", line.c_str());
  }
  return kExitOk;
}

}  // namespace qrl::cli
