/*
 * Builds each cause's text on demand from the fields it stored when the failure was found.
 */
#include "json/json_errors.h"

namespace qrl {

std::string JsonErrorCause::description() const {
  return what_ + " at byte " + std::to_string(position_);
}

std::string Utf8BufferErrorCause::description() const {
  // Only the buffer's size is given, as its bytes are not valid text.
  return "invalid utf-8 after byte " + std::to_string(valid_up_to_) + " of " +
         std::to_string(bytes_.size());
}

std::string Utf8ErrorCause::description() const {
  return "invalid utf-8 after byte " + std::to_string(valid_up_to_);
}

}  // namespace qrl
