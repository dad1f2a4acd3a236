// A read that met the end of the file before it had all the bytes it needed.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qrl {

class UnexpectedEofCause final : public ErrorCause {
 public:
  UnexpectedEofCause(uint64_t wanted, uint64_t got) : wanted_(wanted), got_(got) {}
  uint64_t wanted() const { return wanted_; }
  uint64_t got() const { return got_; }

 private:
  uint64_t wanted_;
  uint64_t got_;
};

}  // namespace qrl
