/*
 * Builds the text of each error cause from the facts stored in it, such as a byte position or a
 * clock offset.
 */
#include "api/error_causes.h"

namespace qrl {

std::string JsonErrorCause::description() const {
  return what_ + " at byte " + std::to_string(position_);
}

std::string Utf8BufferErrorCause::description() const {
  // With valid_up_to_ at 3 and 10 bytes held, this reads "invalid utf-8 after byte 3 of 10".
  return "invalid utf-8 after byte " + std::to_string(valid_up_to_) + " of " +
         std::to_string(bytes_.size());
}

std::string Utf8ErrorCause::description() const {
  return "invalid utf-8 after byte " + std::to_string(valid_up_to_);
}

std::string NulErrorCause::description() const {
  return "nul byte at " + std::to_string(position_);
}

std::string ClockErrorCause::description() const {
  return "clock is " + std::to_string(behind_.count()) + " ns before the unix epoch";
}

}  // namespace qrl
