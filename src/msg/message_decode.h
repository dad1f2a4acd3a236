// Turning a stored frame back into a message.
#pragma once

#include <string_view>

#include "json/json_value.h"
#include "msg/message.h"
#include "core/frame_ref.h"
#include "core/result.h"

namespace qrl {

// Reads JSON text rendered from a payload; Corrupt "invalid payload json" when it does not parse.
Result<JsonValue> decode_payload(std::string_view text);

// Tags from "meta"/"tags" and data from "data", each rendered from lite3 and read back; other
// members are ignored. The frame's bytes must stay unchanged while this runs: confirm with
// Pool::recheck afterwards.
Result<Message> message_from_frame(const FrameRef& frame);

}  // namespace qrl
