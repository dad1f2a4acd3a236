#include "msg/pool_api_ext.h"

#include "msg/timestamp.h"
#include "msg/message_decode.h"
#include "msg/message_json.h"
#include "msg/message_encode.h"
#include "msg/payload_validate.h"

namespace qrl {

namespace {

// The stored message's number and time text, or the failure of a step.
struct Stamped {
  uint64_t seq;
  std::string time;
};

Result<Stamped> stamp_and_append(Pool& pool, const JsonValue& data,
                                 const std::vector<std::string>& tags, Durability durability) {
  QRLN_TRY_ASSIGN(uint64_t ts, now_ns());
  QRLN_TRY_ASSIGN(std::vector<uint8_t> payload, encode_message(tags, data));
  QRLN_TRY_ASSIGN(uint64_t seq, pool.append_with_options(payload, AppendOptions{ts, durability}));
  QRLN_TRY_ASSIGN(std::string time, format_ts(ts));
  return Stamped{seq, std::move(time)};
}

}  // namespace

Result<Message> append_json_now(Pool& pool, const JsonValue& data,
                                const std::vector<std::string>& tags, Durability durability) {
  QRLN_TRY_ASSIGN(Stamped stamped, stamp_and_append(pool, data, tags, durability));
  return Message{stamped.seq, std::move(stamped.time), Meta{tags}, data};
}

Result<Message> append_json_now(Pool& pool, JsonValue&& data, std::vector<std::string>&& tags,
                                Durability durability) {
  QRLN_TRY_ASSIGN(Stamped stamped, stamp_and_append(pool, data, tags, durability));
  return Message{stamped.seq, std::move(stamped.time), Meta{std::move(tags)}, std::move(data)};
}

Result<uint64_t> append_lite3_now(Pool& pool, std::span<const uint8_t> document,
                                  Durability durability) {
  QRLN_TRY_ASSIGN(uint64_t ts, now_ns());
  QRLN_TRY(validate_bytes(document));
  return pool.append_with_options(document, AppendOptions{ts, durability});
}

Result<Message> get_message(Pool& pool, uint64_t seq) {
  return read_frame_checked(pool, seq, message_from_frame);
}

Status get_message_json(Pool& pool, uint64_t seq, std::string& out) {
  return read_frame_checked(pool, seq, [&out](const FrameRef& frame) {
    return write_frame_message_json(frame, out);
  });
}

}  // namespace qrl
