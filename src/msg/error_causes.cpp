/*
 * Builds the text of two error causes from the position or duration they hold.
 */
#include "msg/error_causes.h"

namespace qrl {

std::string NulErrorCause::description() const {
  return "nul byte at " + std::to_string(position_);
}

std::string ClockErrorCause::description() const {
  return "clock is " + std::to_string(behind_.count()) + " ns before the unix epoch";
}

}  // namespace qrl
