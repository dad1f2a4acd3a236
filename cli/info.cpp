// quorlane info: the statistics of one pool.
#include "commands.h"
#include "pool_files.h"
#include "pool_info_text.h"

namespace qrl::cli {

int run_info(const Globals& g, const std::string& pool, bool json) {
  PoolInfo s = read_pool_info(resolve_pool_path(g.dir, pool));
  if (json) {
    JsonDoc doc;
    write_line(doc.text(info_json(doc, s)));
  } else {
    print_info(s);
  }
  return kExitOk;
}

}  // namespace qrl::cli
