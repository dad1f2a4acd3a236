/*
 * Settles the pool directory at construction, with an empty string replacing an unset HOME.
 */
#include "msg/local_client.h"

#include <cstdlib>

namespace qrl {

LocalClient::LocalClient() {
  const char* home = std::getenv("HOME");
  pool_dir_ = default_pool_dir(home ? home : "");
}

}  // namespace qrl
