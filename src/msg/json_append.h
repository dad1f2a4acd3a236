// The JSON append of the C interface: the data's text is written once, as the envelope that is
// converted to the stored document, and the message text handed back is that same envelope
// with the number and time added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pool.h"
#include "core/result.h"

namespace qrl {

struct AppendedJson {
  uint64_t seq;
  std::string text;  // {"data":...,"meta":{"tags":[...]},"seq":N,"time":"..."}
};

// The start of the envelope, {"data": and the writer's text of the data read from `bytes`
// (text not yet known to be UTF-8), failing exactly as read_json_bytes does. Simple texts
// are written straight from the text, others through a JsonValue.
Result<std::string> read_json_envelope_head(std::string_view bytes);

// What stamping, encoding and appending the value, then writing the message text from it, gives
// for the data of `head` (the same stored bytes, text and errors, checked in the same order),
// without writing the data twice or growing the conversion buffer step by step.
Result<AppendedJson> append_json_text_now(Pool& pool, std::string&& head,
                                          const std::vector<std::string>& tags,
                                          Durability durability);

}  // namespace qrl
