// The reader of message texts as it was before the one-pass reader: read the text into a value,
// write the message again and compare the bytes. The one-pass reader must accept exactly what
// this accepts, with the same parts; only the tests and the fuzz target call it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/time_text.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message.h"
#include "msg/message_reader.h"
#include "msg/message_text.h"

namespace qrl::reference {

inline Result<MessageParts> read_message_text(std::string_view text) {
  auto not_a_message = [] { return make_error(ErrorKind::Usage, "not a message text"); };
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
  // The time member is the timestamp's text: its reading must write back to the same bytes.
  const std::optional<uint64_t> ns = parse_ts_text(message.time);
  if (!ns) return not_a_message();
  char again_time[kTimestampTextMax];
  if (std::string_view(again_time, format_ts_to(*ns, again_time)) != message.time) return not_a_message();
  parts.time_ns = *ns;
  message.data = std::move(*data);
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

}  // namespace qrl::reference
