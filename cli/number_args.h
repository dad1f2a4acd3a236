// Whole-number arguments of the commands: a Usage failure naming the argument when malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qrl::cli {

uint64_t parse_number(const std::string& text, const char* what);
std::optional<uint64_t> parse_optional(const std::optional<std::string>& text, const char* what);

}  // namespace qrl::cli
