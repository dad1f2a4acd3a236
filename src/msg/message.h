// A message as appends return it and reads produce it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace qrl {

struct Meta {
  std::vector<std::string> tags;  // in stored order; duplicates and empty strings kept
};

struct Message {
  uint64_t seq = 0;
  std::string time;  // RFC 3339 text of the frame's timestamp
  Meta meta;
  JsonValue data;
};

}  // namespace qrl
