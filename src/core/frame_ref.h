// A view of one committed frame, borrowing the bytes of the shared mapping.
#pragma once

#include <cstdint>
#include <span>

namespace qrl {

// Valid only until an appender overwrites the frame: copy or decode the payload at once,
// then confirm with Pool::recheck that the frame was not evicted meanwhile.
struct FrameRef {
  std::span<const uint8_t> payload;
  uint64_t seq = 0;
  uint64_t timestamp_ns = 0;
  uint32_t flags = 0;
  // File offset of the frame header in the mapping, for the re-check.
  uint64_t header_file_off = 0;
};

}  // namespace qrl
