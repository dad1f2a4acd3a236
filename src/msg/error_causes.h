// The causes that only the message layer reports: NUL bytes and the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace qrl {

// A text with a NUL byte that had to become a NUL-terminated string.
class NulErrorCause final : public ErrorCause {
 public:
  explicit NulErrorCause(size_t position) : position_(position) {}
  size_t position() const { return position_; }

 private:
  size_t position_;
};

// The wall clock read earlier than the Unix epoch, by this much.
class ClockErrorCause final : public ErrorCause {
 public:
  explicit ClockErrorCause(std::chrono::nanoseconds behind) : behind_(behind) {}
  std::chrono::nanoseconds behind() const { return behind_; }

 private:
  std::chrono::nanoseconds behind_;
};

}  // namespace qrl
