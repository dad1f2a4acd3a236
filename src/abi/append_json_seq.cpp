// Appending a JSON message when the caller wants its number, and the text only if asked.
#include <optional>
#include <string>
#include <vector>

#include "abi/c_text.h"
#include "abi/durability.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "api/json_reader.h"
#include "api/pool_api_ext.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

// Parses JSON text and tags, appends them as one message and hands back its number and text, each
// only if its pointer is not null. The tests run in a fixed order: null arguments, UTF-8, JSON,
// tags, durability. All of them precede the append, so a failed test stores nothing.
QRLN_API int32_t qrln_pool_append_json_seq(qrln_pool* pool, const uint8_t* json_bytes,
                                           size_t json_len, const char* const* tags,
                                           size_t tags_len, uint32_t durability,
                                           uint64_t* out_seq, qrln_buf* out_message,
                                           qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (json_bytes == nullptr) return fail_usage(out_err, "json_bytes is null");
  std::string_view text(reinterpret_cast<const char*>(json_bytes), json_len);
  // The length of the valid prefix serves both as the test and as the cause in the error: for the
  // bytes 'a', 'b', 0xFF it is 2 against a size of 3, so the error carries 2.
  size_t valid = qrl::utf8_valid_prefix(text);
  if (valid != text.size()) {
    return fail(out_err, qrl::make_error(qrl::ErrorKind::Usage, "invalid json utf-8")
                             .with_source(qrl::Utf8ErrorCause(valid)));
  }
  auto data = qrl::read_json(text);
  if (!data.ok()) return fail(out_err, std::move(data).error());

  std::vector<std::string> tag_list;
  // A null tags pointer means no tags and tags_len is then not looked at; a null entry within the
  // array is an error.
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
  if (out_seq != nullptr) *out_seq = message->seq;
  // The message is already appended here, so a caller that wants no text gets success.
  if (out_message == nullptr) return 0;
  return qrl::abi::write_message_buf(out_message, *message, out_err);
}

}  // extern "C"
