// Feeds any bytes to the reader of message texts and to the reader it replaced (read into a
// value, write again, compare): both must take the same texts and give the same parts, and a
// text taken must be exactly the one its parts make again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message_reader.h"
#include "support/message_reader_reference.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  qrl::Result<qrl::MessageParts> parts = qrl::read_message_text(text);
  qrl::Result<qrl::MessageParts> want = qrl::reference::read_message_text(text);
  if (parts.ok() != want.ok()) fail(parts.ok() ? "took a text the reference refuses" : "refused a text the reference takes");
  if (!parts.ok()) {
    if (parts.error().kind() != qrl::ErrorKind::Usage || parts.error().message().value_or("") != "not a message text") {
      fail("refused with another error");
    }
    return 0;
  }
  if (parts->seq != want->seq || parts->time_ns != want->time_ns || parts->time != want->time ||
      parts->tags != want->tags || parts->data != want->data) {
    fail("the parts differ from the reference's");
  }
  std::string again = "{\"data\":" + parts->data + ",\"meta\":{\"tags\":[";
  for (size_t i = 0; i < parts->tags.size(); ++i) {
    if (i != 0) again += ',';
    qrl::write_json_string(parts->tags[i], again);
  }
  again += "]},\"seq\":" + std::to_string(parts->seq) + ",\"time\":";
  qrl::write_json_string(parts->time, again);
  again += '}';
  if (again != text || !qrl::read_json(parts->data).ok()) fail("a message text taken is not the one its parts make");
  return 0;
}
