// The helpful half of an error line: what a user can do about a failure. The library's own
// message comes first (in the user's words where it names an internal or leaves out a limit);
// the advice follows it after "; ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qrl::cli {

struct AdviceContext {
  std::string command;  // "create", "append", ...; empty when unknown
  std::string pool;     // the POOL argument as given; empty when none
};

// `message` with advice added where there is some to give.
std::string with_advice(int32_t code, const std::string& message,
                        const std::optional<std::string>& path, const AdviceContext& context);

// Where yyjson stops reading `text` as JSON: " at byte N (reason)", or "" when it reads it.
std::string json_error_position(const std::string& text);

}  // namespace qrl::cli
