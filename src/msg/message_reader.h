// The reader of the message text the library hands out: the one place that turns
// {"data":...,"meta":{"tags":[...]},"seq":N,"time":"..."} back into its parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qrl {

struct MessageParts {
  uint64_t seq = 0;
  uint64_t time_ns = 0;
  std::string time;               // the RFC 3339 text, as in the message
  std::vector<std::string> tags;  // in stored order
  std::string data;               // the JSON text of "data", as in the message
};

// Reads a message text exactly as the library writes it (compact, members in name order,
// canonical numbers and escapes, the time as the timestamp's own text); any other bytes,
// even an equivalent JSON text, fail with Usage "not a message text".
Result<MessageParts> read_message_text(std::string_view text);

// The same parts with the time and the data left as slices of `text`, for callers that copy
// them elsewhere anyway (the C interface).
struct MessageSlices {
  uint64_t seq = 0;
  uint64_t time_ns = 0;
  std::string_view time;
  std::vector<std::string> tags;
  std::string_view data;
};
Result<MessageSlices> read_message_slices(std::string_view text);

}  // namespace qrl
