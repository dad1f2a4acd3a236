// Appending JSON messages and reading messages back by sequence number.
#include <optional>
#include <string>
#include <vector>

#include "abi/c_text.h"
#include "abi/durability.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "msg/json_append.h"
#include "msg/pool_api_ext.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {

// Both JSON appends: the checks in the order of qrln_pool_append_json, then the append, then
// the number and, where asked for, the text.
int32_t append_json(qrln_pool* pool, const uint8_t* json_bytes, size_t json_len,
                    const char* const* tags, size_t tags_len, uint32_t durability,
                    uint64_t* out_seq, qrln_buf* out_message, bool text_optional,
                    qrln_error** out_err) {
  // Every argument test comes before the append, so a bad argument leaves the pool without a new
  // message.
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (json_bytes == nullptr) return fail_usage(out_err, "json_bytes is null");
  auto data = qrl::read_json_envelope_head(
      std::string_view(reinterpret_cast<const char*>(json_bytes), json_len));
  if (!data.ok()) return fail(out_err, std::move(data).error());

  std::vector<std::string> tag_list;
  // Null tags mean no tags, whatever tags_len says. Otherwise the entries are tested and copied in
  // turn: {"a", NULL} with tags_len 2 copies "a", then fails at index 1.
  if (tags != nullptr) {
    tag_list.reserve(tags_len);
    for (size_t i = 0; i < tags_len; ++i) {
      if (tags[i] == nullptr) return fail_usage(out_err, "tags contains null");
      std::string_view tag(tags[i]);
      if (!qrl::abi::is_utf8(tag)) return fail_usage(out_err, "tags invalid UTF-8");
      tag_list.emplace_back(tag);
    }
  }
  std::optional<qrl::Durability> mode = qrl::abi::durability_from(durability);
  // durability_from gives no value for an integer it doesn't know, so such a value is refused and
  // not replaced by a default.
  if (!mode) return fail_usage(out_err, "invalid durability");

  auto message = qrl::append_json_text_now(pool->pool, std::move(data).value(), tag_list, *mode);
  if (!message.ok()) return fail(out_err, std::move(message).error());
  if (out_seq != nullptr) *out_seq = message->seq;
  // With text_optional a null out_message is a success without text; otherwise write_text_buf
  // turns it into a usage error.
  if (text_optional && out_message == nullptr) return 0;
  // A NULL out_message is reported only now: the message is committed all the same.
  return qrl::abi::write_text_buf(out_message, message->text, out_err);
}

}  // namespace

extern "C" {

// Runs append_json with no out_seq and a required text. A result of -1 doesn't prove that nothing
// was stored: with a null out_message the append has already happened, and a repeated call would
// add a second message.
QRLN_API int32_t qrln_pool_append_json(qrln_pool* pool, const uint8_t* json_bytes, size_t json_len,
                                       const char* const* tags, size_t tags_len,
                                       uint32_t durability, qrln_buf* out_message,
                                       qrln_error** out_err) {
  return append_json(pool, json_bytes, json_len, tags, tags_len, durability, nullptr, out_message,
                     false, out_err);
}

// Lets the caller take the number, the text, both or neither: a null out_seq or out_message skips
// that result.
QRLN_API int32_t qrln_pool_append_json_seq(qrln_pool* pool, const uint8_t* json_bytes,
                                           size_t json_len, const char* const* tags,
                                           size_t tags_len, uint32_t durability,
                                           uint64_t* out_seq, qrln_buf* out_message,
                                           qrln_error** out_err) {
  return append_json(pool, json_bytes, json_len, tags, tags_len, durability, out_seq, out_message,
                     true, out_err);
}

// get_message_json fills a buffer that write_text_buf hands over by release, without another copy;
// the caller then owns it and gives it back through qrln_buf_free.
QRLN_API int32_t qrln_pool_get_json(qrln_pool* pool, uint64_t seq, qrln_buf* out_message,
                                    qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  qrl::TextBuffer text;
  qrl::Status read = qrl::get_message_json(pool->pool, seq, text);
  if (!read.ok()) return fail(out_err, std::move(read).error());
  return qrl::abi::write_text_buf(out_message, text, out_err);
}

QRLN_API int32_t qrln_pool_get_lite3(qrln_pool* pool, uint64_t seq, qrln_lite3_frame* out_frame,
                                     qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  // The payload is copied inside the callback, so the result owns its bytes and doesn't depend on
  // the frame after read_frame_checked returns.
  auto copy = qrl::read_frame_checked(pool->pool, seq, [](const qrl::FrameRef& frame) {
    return qrl::Result<qrl::abi::CopiedFrame>(qrl::abi::copy_frame(frame));
  });
  if (!copy.ok()) return fail(out_err, std::move(copy).error());
  return qrl::abi::write_lite3_frame(out_frame, std::move(copy).value(), out_err);
}

}  // extern "C"
