// quorlane list: the pools of the pool directory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "json_out.h"
#include "pool_files.h"
#include "text.h"

namespace qrl::cli {

// Lists pools that cannot be read along with the others, so one bad file doesn't hide the rest or
// change the exit status. Each entry must hold either info or a failure: where info is absent,
// both forms read the failure unasked.
int run_list(const Globals& g, bool json) {
  const std::string dir = pool_directory(g.dir);
  std::vector<ListedPool> pools = list_pools(dir);
  if (json) {
    JsonDoc doc;
    JsonObject o = doc.object();
    yyjson_mut_val* items = doc.array();
    for (const ListedPool& p : pools) {
      JsonObject item = doc.object();
      item.str("name", p.name).str("path", p.path);
      if (p.info) {
        item.u64("message_count", p.info->message_count)
            .u64("utilization_bp", p.info->utilization_bp)
            .u64("file_size", p.info->file_size);
      } else {
        JsonObject err = doc.object();
        err.str("message", p.failure->message()).str("kind", kind_name(p.failure->code()));
        item.obj("error", err);
      }
      yyjson_mut_arr_append(items, item.raw());
    }
    // yyjson refuses to write strings that are not valid UTF-8, and a directory name may hold
    // arbitrary bytes.
    o.str("dir", to_utf8_lossy(dir)).val("pools", items);
    write_line(doc.text(o));
    return kExitOk;
  }
  // 4 is the length of the heading "NAME"; a longest name of 9 bytes widens the column to 9.
  size_t width = 4;
  for (const ListedPool& p : pools) width = std::max(width, p.name.size());
  std::printf("%-*s  %10s  %8s  %s\n", static_cast<int>(width), "NAME", "MESSAGES", "USED", "SIZE");
  for (const ListedPool& p : pools) {
    if (p.info) {
      std::printf("%-*s  %10llu  %8s  %s\n", static_cast<int>(width), p.name.c_str(),
                  static_cast<unsigned long long>(p.info->message_count),
                  percent_bp(p.info->utilization_bp).c_str(),
                  human_bytes(p.info->file_size).c_str());
    } else {
      // The reason takes the place of the three figures, with a stock text when the failure has no
      // message.
      const Failure& f = *p.failure;
      std::printf("%-*s  unreadable: %s (kind %s)\n", static_cast<int>(width), p.name.c_str(),
                  f.message().empty() ? "cannot open" : f.message().c_str(), kind_name(f.code()));
    }
  }
  return kExitOk;
}

}  // namespace qrl::cli
