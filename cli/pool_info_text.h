// A pool's statistics as create and info show them: rows for people, an object for --json.
#pragma once

#include "core/pool_info.h"
#include "json_out.h"

namespace qrl::cli {

JsonObject info_json(JsonDoc& doc, const PoolInfo& s);
void print_info(const PoolInfo& s);

}  // namespace qrl::cli
