// Feeds the input as JSON text to the one-pass writer of the JSON append and to the reader and
// writer it stands in for: whenever the one-pass writer takes a text, the reader must accept
// it and the writer give the same text; the envelope head must always match the reference's,
// or fail with the same kind and message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "msg/json_append.h"
#include "json/json_canonical.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  const bool simple = qrl::write_simple_json_canonical(text, out);
  // The reference: the UTF-8 check first, then the reader.
  const bool utf8 = qrl::is_valid_utf8(text);
  qrl::Result<qrl::JsonValue> value = qrl::read_json(text);
  if (simple && (!utf8 || !value.ok() || out != qrl::to_json_text(*value))) {
    std::fprintf(stderr, "the one-pass text differs from the reader and writer's\n");
    std::abort();
  }
  if (!simple && !out.empty()) {
    std::fprintf(stderr, "a text not taken left output\n");
    std::abort();
  }
  qrl::Result<std::string> head = qrl::read_json_envelope_head(text);
  const bool want_ok = utf8 && value.ok();
  if (head.ok() != want_ok) {
    std::fprintf(stderr, "the envelope head %s where the reference %s\n", head.ok() ? "succeeded" : "failed",
                 want_ok ? "succeeded" : "failed");
    std::abort();
  }
  if (want_ok && *head != "{\"data\":" + qrl::to_json_text(*value)) {
    std::fprintf(stderr, "the envelope head differs\n");
    std::abort();
  }
  if (!want_ok) {
    const qrl::ErrorKind kind = utf8 ? value.error().kind() : qrl::ErrorKind::Usage;
    const std::string message = utf8 ? value.error().message().value_or("") : "invalid json utf-8";
    if (head.error().kind() != kind || head.error().message().value_or("") != message) {
      std::fprintf(stderr, "the envelope head fails otherwise than the reference\n");
      std::abort();
    }
  }
  return 0;
}
