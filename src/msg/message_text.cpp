#include "msg/message_text.h"

#include "json/json_writer.h"

namespace qrl {

void write_message_json(const Message& message, std::string& out) {
  // The envelope's members are fixed and already in name order, so only "data" goes through
  // the general writer.
  out.append("{\"data\":");
  write_json(message.data, out);
  out.append(",\"meta\":{\"tags\":[");
  for (size_t i = 0; i < message.meta.tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json_string(message.meta.tags[i], out);
  }
  out.append("]},\"seq\":");
  write_json_u64(message.seq, out);
  out.append(",\"time\":");
  write_json_string(message.time, out);
  out.push_back('}');
}

}  // namespace qrl
