// quorlane info: the statistics of one pool, and who can reach its file.
#include "commands.h"
#include "pool_access.h"
#include "pool_files.h"
#include "pool_info_text.h"

namespace qrl::cli {

int run_info(const Globals& g, const std::string& pool, bool json) {
  const std::string path = resolve_pool_path(g.dir, pool);
  PoolInfo s = read_pool_info(path);
  const std::optional<PoolAccess> access = examine_access(path, default_dir_or_none());
  if (json) {
    JsonDoc doc;
    JsonObject o = info_json(doc, s);
    add_access(doc, o, access);
    write_line(doc.text(o));
  } else {
    print_info(s);
    print_access(access);
  }
  return kExitOk;
}

}  // namespace qrl::cli
