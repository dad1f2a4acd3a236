// quorlane export: the messages a pool holds, as JSON lines.
#include <string>

#include "commands.h"
#include "held_messages.h"
#include "number_args.h"
#include "pool_client.h"
#include "pool_files.h"
#include "progress.h"
#include "quorlane.hpp"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Progress bars appear from this much work on.
constexpr uint64_t kLargeExport = 10000;  // messages

}  // namespace

int run_export(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text, const Selection& selection,
               const OutputForm& form) {
  std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const TimeRange range = parse_time_range(selection);
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  if (range.since_ns) {
    since = std::max(since.value_or(0), make_client(g).open_pool(pool_ref).find_time_ns(*range.since_ns));
  }
  PoolInfo info = read_pool_info(path);
  uint64_t total = info.message_count;
  if (since && info.oldest_seq && *since > *info.oldest_seq) {
    total = *since > *info.newest_seq ? 0 : *info.newest_seq - *since + 1;
  }
  const std::optional<Filter> where = compile_where(selection.where);
  Progress progress("export", total, kLargeExport);
  print_held(path, since, std::nullopt, selection, range, form, where ? &*where : nullptr,
             &progress);
  progress.finish();
  return kExitOk;
}

}  // namespace qrl::cli
