// Deciding where a new frame goes and which old entries give way, before anything is written.
#pragma once

#include <cstdint>
#include <span>

#include "core/pool_header.h"
#include "core/result.h"

namespace qrl {

struct AppendPlan {
  bool wrap_marker = false;
  uint64_t wrap_off = 0;
  uint64_t frame_off = 0;
  uint64_t frame_len = 0;
  uint64_t seq = 0;
  PoolHeader header;  // the header after the append
  bool evicts = false;   // entries at the old tail give way
  bool empties = false;  // ... all of them: the new frame will be the only one
};

// Reads (never writes) frame headers at the tail of the ring when it has to evict.
Result<AppendPlan> plan_append(const PoolHeader& header, std::span<const uint8_t> mapping,
                               uint64_t payload_len);

// Ring offset of the entry following the one at ring offset t.
Result<uint64_t> compute_tail_next_off(std::span<const uint8_t> mapping, uint64_t ring_offset,
                                       uint64_t ring_size, uint64_t t);

}  // namespace qrl
