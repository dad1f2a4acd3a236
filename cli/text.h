// Small text helpers of the command: sizes, numbers, UTF-8 for display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace qrl::cli {

// "4096", "64K", "16M", "1G" (binary units, either case) to bytes; nullopt when malformed or
// too large.
std::optional<uint64_t> parse_size(std::string_view text);

// A decimal unsigned 64-bit number, digits only.
std::optional<uint64_t> parse_u64(std::string_view text);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
using qrl::to_utf8_lossy;

// "1.0 MiB", "978944 B" and so on, for people.
std::string human_bytes(uint64_t bytes);

// Basis points as a percentage with two decimals: 1234 -> "12.34%".
std::string percent_bp(uint64_t bp);

// Milliseconds as a short age: "850 ms", "12 s", "3 min", "5 h", "2 d".
std::string human_age(uint64_t ms);

}  // namespace qrl::cli
