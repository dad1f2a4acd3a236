// Whether JSON text is exactly what the writer makes of what the reader reads from it, checked
// in place: no value, no second writing. For readers of the library's own texts, which take
// only those bytes and hand out slices of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrl {

// The end of the value starting at `p` (before `end`) when its text is the writer's text of
// the value the reader reads from it, with the reader's nesting limit for a value at `depth`
// (0 for a whole text); nullptr otherwise, whatever the bytes hold.
const char* written_json_value_end(const char* p, const char* end, size_t depth);

// The same for a string, `p` at its opening quote; `escaped` tells whether it holds an escape.
const char* written_json_string_end(const char* p, const char* end, bool& escaped);

// Appends what the string between the quotes, `raw` (accepted by written_json_string_end),
// stands for.
void decode_written_json_string(std::string_view raw, std::string& out);

}  // namespace qrl
