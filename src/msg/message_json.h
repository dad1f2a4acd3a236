// The JSON text of a stored message, written straight from its frame.
#pragma once

#include <string>

#include "core/frame_ref.h"
#include "core/result.h"
#include "json/text_buffer.h"

namespace qrl {

// Appends to `out` the text that write_message_json gives for message_from_frame(frame), or
// fails with the error message_from_frame fails with (`out` is then left as it was). Reads
// the payload in place and builds no value of it. The frame's bytes must stay unchanged while
// this runs: confirm with Pool::recheck afterwards.
Status write_frame_message_json(const FrameRef& frame, std::string& out);
Status write_frame_message_json(const FrameRef& frame, TextBuffer& out);

}  // namespace qrl
