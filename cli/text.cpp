/*
 * Converts between integers and text without keeping any state. The parsers refuse signs, spaces
 * and overflow with nullopt, and parse_size takes off a unit letter before handing the digits to
 * parse_u64. The formatters shorten, so their text can't be turned back into the exact number.
 */
#include "text.h"

#include <cstdio>

namespace qrl::cli {

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a final 5 still fits,
    // a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_size(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  std::optional<uint64_t> n = parse_u64(text);
  // A bare "K" fails here, its digits being empty; the bound keeps the shift from losing high
  // bits.
  if (!n || (shift != 0 && *n > (UINT64_MAX >> shift))) return std::nullopt;
  return *n << shift;
}

std::string human_bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // At least one pass runs, since bytes is 1024 or more, so unit is a valid index: 1536 gives "1.5
  // KiB".
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string percent_bp(uint64_t bp) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%02llu%%", static_cast<unsigned long long>(bp / 100),
                static_cast<unsigned long long>(bp % 100));
  return text;
}

std::string human_age(uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  uint64_t s = ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 120 * 60) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

}  // namespace qrl::cli
