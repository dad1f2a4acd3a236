// The message layer's view of a lite3 document: borrowed bytes, checked by each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lite3/bridge.h"

namespace qrl {

class Lite3DocRef {
 public:
  explicit Lite3DocRef(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }

  // Type code of member `key` of the object at `offset`; Corrupt "missing key" when absent.
  Result<uint8_t> type_at_key(size_t offset, const char* key) const;

  // The object or array at `offset` as JSON text (UTF-8 checked).
  Result<std::string> to_json_at(size_t offset, bool pretty) const;

 private:
  std::span<const uint8_t> bytes_;
};

// Offset of the value of member `key` of the object at `offset`; Corrupt "missing key".
Result<size_t> get_key_offset_at(std::span<const uint8_t> bytes, size_t offset, const char* key);

}  // namespace qrl
