/*
 * Walks the types of a document from the root down to each tag and returns Corrupt at the first
 * mismatch. A container's type is confirmed before anything inside it is looked up, and the tag
 * elements come last.
 */
#include "msg/payload_validate.h"

#include "msg/lite3_doc_ref.h"
#include "lite3/bridge.h"

namespace qrl {

Status validate_bytes(std::span<const uint8_t> bytes) {
  const uint8_t* buf = bytes.data();
  const size_t len = bytes.size();
  const auto corrupt = [](std::string_view message) { return make_error(ErrorKind::Corrupt, message); };

  if (quorlane_lite3_get_root_type(buf, len) != LITE3_TYPE_OBJECT) return corrupt("root is not object");
  // An absent member has type LITE3_TYPE_INVALID, so a document without "meta" fails here as "meta
  // is not object".
  if (quorlane_lite3_get_type(buf, len, 0, "meta") != LITE3_TYPE_OBJECT) return corrupt("meta is not object");
  if (quorlane_lite3_get_type(buf, len, 0, "data") != LITE3_TYPE_OBJECT) return corrupt("data is not object");

  Result<size_t> meta = get_key_offset_at(bytes, 0, "meta");
  if (!meta.ok()) return std::move(meta).error().with_message("missing meta");
  if (quorlane_lite3_get_type(buf, len, *meta, "tags") != LITE3_TYPE_ARRAY) {
    return corrupt("meta.tags must be array");
  }
  Result<size_t> tags = get_key_offset_at(bytes, *meta, "tags");
  if (!tags.ok()) return std::move(tags).error().with_message("missing meta.tags");

  uint32_t count = 0;
  if (quorlane_lite3_count(buf, len, *tags, &count) < 0) return corrupt("invalid array");
  // An empty array skips the loop and passes; ["a",1] fails at index 1.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = LITE3_TYPE_INVALID;
    if (quorlane_lite3_arr_get_type(buf, len, *tags, i, &type) < 0) return corrupt("invalid array index");
    if (type != LITE3_TYPE_STRING) return corrupt("meta.tags must be string array");
  }
  return ok_status();
}

}  // namespace qrl
