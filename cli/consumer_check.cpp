// The doctor's look at a consumers file, through the engine (the pool itself stays closed).
#include "consumer.h"
#include "msg/consumer.h"

namespace qrl::cli {

std::optional<std::string> consumers_file_problem(const std::string& pool_path) {
  Status st = Consumer::check_file(pool_path);
  if (st.ok()) return std::nullopt;
  return st.error().message().value_or("unreadable");
}

}  // namespace qrl::cli
