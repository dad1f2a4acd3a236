// C strings coming in through the interface.
#pragma once

#include <string_view>

#include "api/utf8.h"

namespace quorlane::abi {

inline bool is_utf8(std::string_view text) { return quorlane::is_valid_utf8(text); }

}  // namespace quorlane::abi
