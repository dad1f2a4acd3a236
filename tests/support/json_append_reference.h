// The JSON append as it was done before the one-pass text: stamp, encode the value, append, and
// write the message text from the value. The C interface's JSON append must match it; only the
// tests call it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "abi/fail.h"
#include "abi/output.h"
#include "core/pool.h"
#include "json/json_value.h"
#include "msg/message.h"
#include "msg/message_encode.h"
#include "msg/message_text.h"
#include "msg/timestamp.h"

namespace qrl::reference {

inline Result<Message> append_json_now(Pool& pool, JsonValue&& data,
                                       std::vector<std::string>&& tags, Durability durability) {
  QRLN_TRY_ASSIGN(uint64_t ts, now_ns());
  QRLN_TRY_ASSIGN(std::vector<uint8_t> payload, encode_message(tags, data));
  QRLN_TRY_ASSIGN(uint64_t seq, pool.append_with_options(payload, AppendOptions{ts, durability}));
  QRLN_TRY_ASSIGN(std::string time, format_ts(ts));
  return Message{seq, std::move(time), Meta{std::move(tags)}, std::move(data)};
}

inline int32_t write_message_buf(qrln_buf* out_message, const Message& message,
                                 qrln_error** out_err) {
  if (out_message == nullptr) return abi::fail_usage(out_err, "out_message is null");
  std::string text;
  text.reserve(128);
  write_message_json(message, text);
  return abi::write_text_buf(out_message, text, out_err);
}

}  // namespace qrl::reference
