#include "msg/local_client.h"

#include <cstdlib>

namespace qrl {

LocalClient::LocalClient() {
  const char* home = std::getenv("HOME");
  pool_dir_ = join_path(join_path(home ? home : "", ".quorlane"), "pools");
}

}  // namespace qrl
