/*
 * Turns argument text into whole numbers through parse_u64. Text it rejects raises a Usage failure
 * quoting it, while an absent optional stays absent instead of becoming zero.
 */
#include "number_args.h"

#include "failure.h"
#include "text.h"

namespace qrl::cli {

uint64_t parse_number(const std::string& text, const char* what) {
  std::optional<uint64_t> n = parse_u64(text);
  if (!n)
    throw Failure::usage(std::string("invalid ") + what + " \"" + text + "\": give a whole number");
  return *n;
}

std::optional<uint64_t> parse_optional(const std::optional<std::string>& text, const char* what) {
  if (!text) return std::nullopt;
  return parse_number(*text, what);
}

}  // namespace qrl::cli
