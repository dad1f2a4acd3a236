// How small a pool may be made and still be of use.
#pragma once

#include <cstdint>

namespace qrl::cli {

// Bytes of ring that the smallest message ({} without tags) takes.
uint64_t smallest_frame_bytes();

// The smallest file size whose ring (beside the header and the index that size gets) holds
// that message.
uint64_t smallest_pool_size();

}  // namespace qrl::cli
