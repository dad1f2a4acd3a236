// The durability integer of the append functions.
#pragma once

#include <cstdint>
#include <optional>

#include "core/pool.h"
#include "quorlane.h"

namespace qrl::abi {

inline std::optional<Durability> durability_from(uint32_t value) {
  switch (value) {
    case QRLN_DURABILITY_FAST:
      return Durability::Fast;
    case QRLN_DURABILITY_FLUSH:
      return Durability::Flush;
    default:
      return std::nullopt;
  }
}

}  // namespace qrl::abi
