// The compact JSON writer of message text. Its output reaches callers byte for byte: no
// whitespace, members in ascending name order, minimal string escapes, and one fixed float form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace qrl {

// Room format_json_f64 needs.
inline constexpr size_t kJsonF64TextMax = 32;

// Appends the text of `value` to `out` (which may already hold bytes). Cannot fail; a
// non-finite double is written as null.
void write_json(const JsonValue& value, std::string& out);
void write_json(const JsonValue& value, std::vector<uint8_t>& out);

// Pieces for writers of a fixed outer shape (the message envelope), appended to `out`.
void write_json_string(std::string_view text, std::string& out);
void write_json_string(std::string_view text, std::vector<uint8_t>& out);
void write_json_u64(uint64_t n, std::string& out);
void write_json_u64(uint64_t n, std::vector<uint8_t>& out);

// A fresh text of `value`, in a buffer that starts with room for 128 bytes.
std::string to_json_text(const JsonValue& value);

// The float form: shortest round-trip digits; plain notation with at least one digit after
// the "." for magnitudes in [1e-5, 1e16), otherwise d[.ddd]e(+|-)x. Returns the length.
size_t format_json_f64(double value, char* out);

}  // namespace qrl
