// Classifying whatever lies at one ring offset, for readers without a lock.
#pragma once

#include <cstdint>
#include <span>

#include "core/frame_ref.h"

namespace quorlane {

struct FrameRead {
  enum class Kind { Committed, Wrap, NotReady, Invalid };
  Kind kind = Kind::Invalid;
  FrameRef frame;      // when Committed
  uint64_t next = 0;   // when Committed: ring offset of the following entry
};

// Never fails, and never reads outside `mapping`, whatever ring_offset and ring_size say.
FrameRead read_frame_at(std::span<const uint8_t> mapping, uint64_t ring_offset, uint64_t ring_size,
                        uint64_t off);

}  // namespace quorlane
