// The writer's text of JSON read from text, in one pass without a value, for texts in the
// common simple form.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

// Appends to `out` exactly what write_json(*read_json(text)) would, and returns true, when
// `text` is simple: names and strings free of escapes (members are put in name order, the
// last of equal names kept, as the reader does), numbers that the reader and the writer agree on without doubt (integers of at most
// 18 digits other than -0, finite decimals that need no rounding to zero), at most 100 levels
// of nesting. Otherwise returns false with `out` as it was, whatever the text holds, valid or
// not: the caller then reads it the general way, which also finds the failure.
bool write_simple_json_canonical(std::string_view text, std::string& out);

}  // namespace qrl
