// Feeds any bytes to the reader of message texts: it must never read outside them, and a text
// it takes must be exactly the one its parts make again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  qrl::Result<qrl::MessageParts> parts = qrl::read_message_text(text);
  if (!parts.ok()) return 0;
  std::string again = "{\"data\":" + parts->data + ",\"meta\":{\"tags\":[";
  for (size_t i = 0; i < parts->tags.size(); ++i) {
    if (i != 0) again += ',';
    qrl::write_json_string(parts->tags[i], again);
  }
  again += "]},\"seq\":" + std::to_string(parts->seq) + ",\"time\":";
  qrl::write_json_string(parts->time, again);
  again += '}';
  if (again != text || !qrl::read_json(parts->data).ok()) {
    std::fprintf(stderr, "a message text taken is not the one its parts make\n");
    std::abort();
  }
  return 0;
}
