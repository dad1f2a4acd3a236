// C strings coming in through the interface.
#pragma once

#include <string_view>

#include "json/utf8.h"

namespace qrl::abi {

inline bool is_utf8(std::string_view text) { return qrl::is_valid_utf8(text); }

}  // namespace qrl::abi
