// Message-level operations on an open pool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/json_value.h"
#include "json/text_buffer.h"
#include "msg/message.h"
#include "core/frame_ref.h"
#include "core/pool.h"
#include "core/result.h"

namespace qrl {

// Checks a caller-built lite3 document for the message layout, stamps it with the current time
// and appends it unchanged. Returns its sequence number.
Result<uint64_t> append_lite3_now(Pool& pool, std::span<const uint8_t> document,
                                  Durability durability);

// Reads the frame numbered `seq` with `read` (FrameRef -> Result<T>, copying whatever it keeps
// out of the mapping), then confirms that the frame was not overwritten meanwhile. A frame
// overwritten while it was read is gone: what was read is discarded, and that failure wins over
// one of `read`, which may have seen the new bytes.
template <class Read>
auto read_frame_checked(Pool& pool, uint64_t seq, Read&& read)
    -> decltype(read(std::declval<const FrameRef&>())) {
  QRLN_TRY_ASSIGN(FrameRef frame, pool.get(seq));
  auto value = read(frame);
  QRLN_TRY(pool.recheck(frame));
  return value;
}

// Appends the text of the message numbered `seq` to `out`, written straight from its stored
// document and re-checked; on failure `out` is as it was.
Status get_message_json(Pool& pool, uint64_t seq, std::string& out);
Status get_message_json(Pool& pool, uint64_t seq, TextBuffer& out);

}  // namespace qrl
