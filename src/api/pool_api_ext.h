// Message-level operations on an open pool.
#pragma once

#include <string>
#include <vector>

#include "api/json_value.h"
#include "api/message.h"
#include "core/pool.h"
#include "core/result.h"

namespace qrl {

// Stamps the message with the current time (taken before the lock is waited for), encodes it
// and appends it. The returned data is the caller's value, not a decoding of the payload.
Result<Message> append_json_now(Pool& pool, const JsonValue& data,
                                const std::vector<std::string>& tags, Durability durability);
// The same, moving the caller's data and tags into the returned message instead of copying.
Result<Message> append_json_now(Pool& pool, JsonValue&& data, std::vector<std::string>&& tags,
                                Durability durability);

}  // namespace qrl
