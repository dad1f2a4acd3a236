// Constants for testing the 8 bytes of a 64-bit word at once (SWAR): a byte's value spread
// over every byte, and every byte's high bit.
#pragma once

#include <cstdint>

namespace qrl {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

}  // namespace qrl
