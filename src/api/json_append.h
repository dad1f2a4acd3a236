// The JSON append of the C interface: the data's text is written once, as the envelope that is
// converted to the stored document, and the message text handed back is that same envelope
// with the number and time added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/json_value.h"
#include "core/pool.h"
#include "core/result.h"

namespace qrl {

struct AppendedJson {
  uint64_t seq;
  std::string text;  // {"data":...,"meta":{"tags":[...]},"seq":N,"time":"..."}
};

// What append_json_now followed by write_message_json gives (the same stored bytes, text and
// errors, checked in the same order), without writing the data twice or growing the
// conversion buffer step by step. `text_hint` is a guess of the data's text length.
Result<AppendedJson> append_json_text_now(Pool& pool, const JsonValue& data,
                                          const std::vector<std::string>& tags,
                                          Durability durability, size_t text_hint);

}  // namespace qrl
