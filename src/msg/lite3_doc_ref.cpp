/*
 * Looks up members of a lite3 document in borrowed bytes and renders parts of it as JSON text,
 * turning the bridge's failure results into Corrupt errors. A lookup takes a container's offset
 * and a key; the value offset it yields feeds the next lookup or to_json_at, with 0 as the root.
 */
#include "msg/lite3_doc_ref.h"

#include <vector>

#include "json/json_errors.h"
#include "json/utf8.h"
#include "lite3/bridge.h"

namespace qrl {

Result<uint8_t> Lite3DocRef::type_at_key(size_t offset, const char* key) const {
  uint8_t type = quorlane_lite3_get_type(bytes_.data(), bytes_.size(), offset, key);
  if (type == LITE3_TYPE_INVALID) return make_error(ErrorKind::Corrupt, "missing key");
  return type;
}

Result<std::string> Lite3DocRef::to_json_at(size_t offset, bool pretty) const {
  size_t len = 0;
  char* text = pretty ? quorlane_lite3_json_enc_pretty(bytes_.data(), bytes_.size(), offset, &len)
                      : quorlane_lite3_json_enc(bytes_.data(), bytes_.size(), offset, &len);
  if (text == nullptr) return make_error(ErrorKind::Corrupt, "failed to decode lite3");
  // Copied and freed before the UTF-8 check, so neither return below leaks the bridge's buffer.
  std::string copy(text, len);
  quorlane_lite3_free(text);
  // A stray 0xFF at index 4 of ten bytes gives valid = 4, which the error carries with the bytes.
  size_t valid = utf8_valid_prefix(copy);
  if (valid != copy.size()) {
    std::vector<uint8_t> kept(copy.begin(), copy.end());
    return make_error(ErrorKind::Corrupt, "invalid utf-8")
        .with_source(Utf8BufferErrorCause(std::move(kept), valid));
  }
  return copy;
}

Result<size_t> get_key_offset_at(std::span<const uint8_t> bytes, size_t offset, const char* key) {
  size_t value_offset = 0;
  if (quorlane_lite3_get_val_ofs(bytes.data(), bytes.size(), offset, key, &value_offset) < 0) {
    return make_error(ErrorKind::Corrupt, "missing key");
  }
  return value_offset;
}

}  // namespace qrl
