// Appending JSON messages and reading messages back by sequence number.
#include <optional>
#include <string>
#include <vector>

#include "abi/c_text.h"
#include "abi/durability.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "api/json_reader.h"
#include "api/message_json.h"
#include "api/pool_api_ext.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

QRLN_API int32_t qrln_pool_append_json(qrln_pool* pool, const uint8_t* json_bytes, size_t json_len,
                                       const char* const* tags, size_t tags_len,
                                       uint32_t durability, qrln_buf* out_message,
                                       qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (json_bytes == nullptr) return fail_usage(out_err, "json_bytes is null");
  std::string_view text(reinterpret_cast<const char*>(json_bytes), json_len);
  size_t valid = qrl::utf8_valid_prefix(text);
  if (valid != text.size()) {
    return fail(out_err, qrl::make_error(qrl::ErrorKind::Usage, "invalid json utf-8")
                             .with_source(qrl::Utf8ErrorCause(valid)));
  }
  auto data = qrl::read_json(text);
  if (!data.ok()) return fail(out_err, std::move(data).error());

  std::vector<std::string> tag_list;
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
  if (!mode) return fail_usage(out_err, "invalid durability");

  auto message = qrl::append_json_now(pool->pool, std::move(data).value(),
                                           std::move(tag_list), *mode);
  if (!message.ok()) return fail(out_err, std::move(message).error());
  // A NULL out_message is reported only now: the message is committed all the same.
  return qrl::abi::write_message_buf(out_message, *message, out_err);
}

QRLN_API int32_t qrln_pool_get_json(qrln_pool* pool, uint64_t seq, qrln_buf* out_message,
                                    qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  auto frame = pool->pool.get(seq);
  if (!frame.ok()) return fail(out_err, std::move(frame).error());
  std::string text;
  qrl::Status written = qrl::write_frame_message_json(*frame, text);
  // A frame overwritten while it was decoded is gone: whatever was decoded is discarded.
  qrl::Status still = pool->pool.recheck(*frame);
  if (!still.ok()) return fail(out_err, std::move(still).error());
  if (!written.ok()) return fail(out_err, std::move(written).error());
  return qrl::abi::write_text_buf(out_message, text, out_err);
}

QRLN_API int32_t qrln_pool_get_lite3(qrln_pool* pool, uint64_t seq, qrln_lite3_frame* out_frame,
                                     qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  auto frame = pool->pool.get(seq);
  if (!frame.ok()) return fail(out_err, std::move(frame).error());
  qrl::abi::CopiedFrame copy = qrl::abi::copy_frame(*frame);
  qrl::Status still = pool->pool.recheck(*frame);
  if (!still.ok()) return fail(out_err, std::move(still).error());
  return qrl::abi::write_lite3_frame(out_frame, std::move(copy), out_err);
}

}  // extern "C"
