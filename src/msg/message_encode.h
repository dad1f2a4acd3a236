// The stored form of a message: one lite3 document {"data":{...},"meta":{"tags":[...]}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "core/result.h"

namespace qrl {

// Longest JSON text converted; conversion buffers never exceed twice this.
inline constexpr size_t kMaxEncodeText = 134217728;

// The conversion step, replaceable so that its buffer growth can be observed.
using JsonToLite3Fn = int (*)(const char* json, size_t json_len, uint8_t* buf, size_t* out_buflen,
                              size_t bufsz);

// Appends the JSON text of the stored envelope, {"data":...,"meta":{"tags":[...]}}, to `out`.
// "data" sorts before "meta", so the envelope is written directly in its final member order.
void write_message_envelope(const std::vector<std::string>& tags, const JsonValue& data,
                            std::string& out);

// The payload document for `data` (which must be an object) and `tags`.
Result<std::vector<uint8_t>> encode_message(const std::vector<std::string>& tags,
                                            const JsonValue& data);

// The refusals of a message too large to store, saying how large it is and the largest that
// would be taken: a text over kMaxEncodeText, and a text whose document outgrew `largest`, the
// last buffer size tried (its size is learnt by converting it once more without a bound).
Error text_too_long_error(size_t n);
Error too_large_error(std::string_view text, size_t largest, JsonToLite3Fn convert);

// Converts NUL-free JSON text to a lite3 document, starting with max(256, 2 * n) bytes and
// doubling while the conversion runs out of room.
Result<std::vector<uint8_t>> json_text_to_lite3(std::string_view text, JsonToLite3Fn convert);

}  // namespace qrl
