/*
 * Appends ready-made documents to a pool and gives stored messages back as JSON text, rendering
 * each frame inside read_frame_checked.
 */
#include "msg/pool_api_ext.h"

#include "msg/message_json.h"
#include "msg/payload_validate.h"
#include "msg/timestamp.h"

namespace qrl {

Result<uint64_t> append_lite3_now(Pool& pool, std::span<const uint8_t> document,
                                  Durability durability) {
  // The clock is read first, so its failure is reported ahead of a malformed document's; either
  // one returns before the append.
  QRLN_TRY_ASSIGN(uint64_t ts, now_ns());
  QRLN_TRY(validate_bytes(document));
  return pool.append_with_options(document, AppendOptions{ts, durability});
}

namespace {

// Shared by both overloads below; the buffer type selects the matching write_frame_message_json.
template <class Buffer>
Status get_into(Pool& pool, uint64_t seq, Buffer& out) {
  return read_frame_checked(pool, seq, [&out](const FrameRef& frame) {
    return write_frame_message_json(frame, out);
  });
}

}  // namespace

Status get_message_json(Pool& pool, uint64_t seq, std::string& out) { return get_into(pool, seq, out); }

Status get_message_json(Pool& pool, uint64_t seq, TextBuffer& out) { return get_into(pool, seq, out); }

}  // namespace qrl
