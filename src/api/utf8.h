// UTF-8 validation of borrowed bytes: every argument text of the C interface passes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorlane {

// Length of the longest prefix of [data, data + len) that is well-formed UTF-8 and ends on a
// character boundary; equals `len` exactly when all of it is valid. Overlong forms, surrogates
// and code points above U+10FFFF are invalid; a sequence cut off by the end is not counted.
size_t utf8_valid_prefix(const uint8_t* data, size_t len);

inline size_t utf8_valid_prefix(std::string_view text) {
  return utf8_valid_prefix(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline bool is_valid_utf8(std::string_view text) {
  return utf8_valid_prefix(text) == text.size();
}

}  // namespace quorlane
