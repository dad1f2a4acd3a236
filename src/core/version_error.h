// The one failure that tells a user to upgrade rather than repair.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qrl {

Error pool_version_error(uint32_t version);

}  // namespace qrl
