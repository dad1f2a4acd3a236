// The JSON reader of message data: one RFC 8259 value, at most 127 nested arrays and objects,
// the later of two equal member names winning, integers kept exact where they fit.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_value.h"
#include "core/result.h"

namespace qrl {

inline constexpr size_t kJsonMaxDepth = 127;

// Fails with Usage "invalid json", the reader's failure (a JsonErrorCause) as cause.
Result<JsonValue> read_json(std::string_view text);

// The same for bytes not yet known to be UTF-8 (text from the C interface): Usage "invalid json
// utf-8" (a Utf8ErrorCause) when they are not.
Result<JsonValue> read_json_bytes(std::string_view bytes);

// The same, failing with `kind` and `message` instead (e.g. Corrupt "invalid payload json").
Result<JsonValue> read_json(std::string_view text, ErrorKind kind, std::string_view message);

}  // namespace qrl
