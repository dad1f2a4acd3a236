#include "pool_size.h"

#include "json/json_value.h"
#include "msg/message_encode.h"
#include "core/pool.h"
#include "core/pool_format.h"

namespace qrl::cli {

uint64_t smallest_frame_bytes() {
  Result<std::vector<uint8_t>> payload = encode_message({}, JsonValue(JsonObject()));
  return frame_length(payload.ok() ? payload->size() : 0);
}

uint64_t smallest_pool_size() {
  const uint64_t frame = smallest_frame_bytes();
  // The index grows with the file, so the ring does not grow byte for byte: count up.
  for (uint64_t size = kHeaderSize + frame;; ++size) {
    const uint64_t ring_offset = kIndexOffset + uint64_t{default_index_capacity(size)} * kIndexEntrySize;
    if (size > ring_offset && size - ring_offset >= frame) return size;
  }
}

}  // namespace qrl::cli
