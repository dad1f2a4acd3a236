/*
 * Rebuilds a message from a stored frame by rendering its tags and data to JSON text and parsing
 * that text into values. Tags are decoded in full before data is looked up, so when both are bad
 * the tags' error is reported. The Message is put together after every part has succeeded.
 */
#include "msg/message_decode.h"

#include "json/json_reader.h"
#include "msg/timestamp.h"
#include "msg/lite3_doc_ref.h"

namespace qrl {

Result<JsonValue> decode_payload(std::string_view text) {
  return read_json(text, ErrorKind::Corrupt, "invalid payload json");
}

Result<Message> message_from_frame(const FrameRef& frame) {
  const Lite3DocRef doc(frame.payload);
  const auto corrupt = [](std::string_view message) { return make_error(ErrorKind::Corrupt, message); };

  Result<uint8_t> meta_type = doc.type_at_key(0, "meta");
  // The lookup's own text is just "missing key", so it is replaced by one that names the member.
  if (!meta_type.ok()) return std::move(meta_type).error().with_message("missing meta");
  if (*meta_type != LITE3_TYPE_OBJECT) return corrupt("meta is not object");
  Result<size_t> meta = get_key_offset_at(frame.payload, 0, "meta");
  if (!meta.ok()) return std::move(meta).error().with_message("missing meta");
  Result<size_t> tags_at = get_key_offset_at(frame.payload, *meta, "tags");
  if (!tags_at.ok()) return std::move(tags_at).error().with_message("missing meta.tags");

  QRLN_TRY_ASSIGN(std::string tags_text, doc.to_json_at(*tags_at, false));
  QRLN_TRY_ASSIGN(JsonValue tags_value, decode_payload(tags_text));
  // Tags stored as an object such as {"a":1} render and parse without error, and are refused here.
  const JsonArray* tag_values = tags_value.if_array();
  if (tag_values == nullptr) return corrupt("meta.tags must be array");
  Meta meta_record;
  meta_record.tags.reserve(tag_values->size());
  for (const JsonValue& tag : *tag_values) {
    const std::string* text = tag.if_string();
    // One bad element fails the whole message: ["a",1] yields an error, not a shorter tag list.
    if (text == nullptr) return corrupt("meta.tags must be string array");
    meta_record.tags.push_back(*text);
  }

  Result<size_t> data_at = get_key_offset_at(frame.payload, 0, "data");
  if (!data_at.ok()) return std::move(data_at).error().with_message("missing data");
  QRLN_TRY_ASSIGN(std::string data_text, doc.to_json_at(*data_at, false));
  QRLN_TRY_ASSIGN(JsonValue data, decode_payload(data_text));
  // The time comes from the frame's timestamp, not from the payload.
  QRLN_TRY_ASSIGN(std::string time, format_ts(frame.timestamp_ns));
  return Message{frame.seq, std::move(time), std::move(meta_record), std::move(data)};
}

}  // namespace qrl
