// The JSON text of a message handed to callers:
// {"data":...,"meta":{"tags":[...]},"seq":N,"time":"..."} (members in name order).
#pragma once

#include <string>

#include "msg/message.h"

namespace qrl {

// Appends the compact text of `message` to `out`.
void write_message_json(const Message& message, std::string& out);

}  // namespace qrl
