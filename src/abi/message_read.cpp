// Reading a message text back into its parts.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "abi/fail.h"
#include "msg/message_reader.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {

// The library's allocator, like every record it hands out; an empty text holds no bytes.
qrln_buf copy_buf(std::string_view text) {
  qrln_buf buf{nullptr, 0};
  // The buffer stays null with length 0, which qrln_buf_free leaves without a free.
  if (text.empty()) return buf;
  buf.data = static_cast<uint8_t*>(std::malloc(text.size()));
  std::memcpy(buf.data, text.data(), text.size());
  buf.len = text.size();
  return buf;
}

}  // namespace

extern "C" {

// Splits the text into slices and copies each into its own buffer, so the record doesn't depend on
// json_bytes afterwards and must be released with qrln_message_free.
QRLN_API int32_t qrln_message_read(const uint8_t* json_bytes, size_t json_len,
                                   qrln_message* out_message, qrln_error** out_err) {
  if (json_bytes == nullptr) return fail_usage(out_err, "json_bytes is null");
  if (out_message == nullptr) return fail_usage(out_err, "out_message is null");
  auto parts = qrl::read_message_slices(
      std::string_view(reinterpret_cast<const char*>(json_bytes), json_len));
  if (!parts.ok()) return fail(out_err, std::move(parts).error());
  // The record is built locally and stored in one step at the end, so a text that can't be read
  // leaves *out_message as it was.
  qrln_message out{};
  out.seq = parts->seq;
  out.timestamp_ns = parts->time_ns;
  out.time = copy_buf(parts->time);
  out.data = copy_buf(parts->data);
  // A message without tags keeps a null array and a tags_len of 0.
  if (!parts->tags.empty()) {
    out.tags = static_cast<qrln_buf*>(std::calloc(parts->tags.size(), sizeof(qrln_buf)));
    for (size_t i = 0; i < parts->tags.size(); ++i) out.tags[i] = copy_buf(parts->tags[i]);
    out.tags_len = parts->tags.size();
  }
  *out_message = out;
  return 0;
}

QRLN_API void qrln_message_free(qrln_message* message) {
  if (message == nullptr) return;
  qrln_buf_free(&message->time);
  qrln_buf_free(&message->data);
  // The tag texts go before the array that holds their pointers. The reset afterwards lets a
  // second call find nothing to free.
  for (size_t i = 0; i < message->tags_len; ++i) qrln_buf_free(&message->tags[i]);
  std::free(message->tags);
  *message = qrln_message{};
}

}  // extern "C"
