// The shape check for caller-built lite3 message payloads, so that every stored frame decodes.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"

namespace qrl {

// Root object with "meta" (object, holding "tags": array of strings) and "data" (object).
// Looks at types only: nothing inside "data" is inspected and nothing is copied.
Status validate_bytes(std::span<const uint8_t> bytes);

}  // namespace qrl
