#include "msg/message_reader.h"

#include "core/time_text.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message_text.h"

namespace qrl {

namespace {

Error not_a_message() { return make_error(ErrorKind::Usage, "not a message text"); }

// The time member is the timestamp's text: its reading must write back to the same bytes.
bool read_time(const std::string& text, uint64_t& ns) {
  const std::optional<uint64_t> read = parse_ts_text(text);
  if (!read) return false;
  char again[kTimestampTextMax];
  ns = *read;
  return std::string_view(again, format_ts_to(ns, again)) == text;
}

}  // namespace

Result<MessageParts> read_message_text(std::string_view text) {
  Result<JsonValue> read = read_json_bytes(text);
  if (!read.ok() || !read->is_object()) return not_a_message();
  JsonObject& root = read->as_object();
  JsonValue* data = root.find("data");
  const JsonValue* meta = root.find("meta");
  const JsonValue* seq = root.find("seq");
  const JsonValue* time = root.find("time");
  if (root.size() != 4 || data == nullptr || meta == nullptr || !meta->is_object() ||
      meta->as_object().size() != 1 || seq == nullptr || seq->kind() != JsonValue::Kind::U64 ||
      time == nullptr || !time->is_string()) {
    return not_a_message();
  }
  const JsonValue* tags = meta->as_object().find("tags");
  if (tags == nullptr || !tags->is_array() || !(data->is_object() || data->is_array())) {
    return not_a_message();
  }
  Message message;
  message.seq = seq->as_u64();
  message.time = time->as_string();
  for (const JsonValue& tag : tags->as_array()) {
    if (!tag.is_string()) return not_a_message();
    message.meta.tags.push_back(tag.as_string());
  }
  MessageParts parts;
  if (!read_time(message.time, parts.time_ns)) return not_a_message();
  message.data = std::move(*data);
  // Written again it must be the same bytes, so that "data" below is the caller's text.
  std::string again;
  again.reserve(text.size());
  write_message_json(message, again);
  if (again != text) return not_a_message();
  write_json(message.data, parts.data);
  parts.seq = message.seq;
  parts.time = std::move(message.time);
  parts.tags = std::move(message.meta.tags);
  return parts;
}

}  // namespace qrl
