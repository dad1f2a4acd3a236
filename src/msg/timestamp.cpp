/*
 * Turns wall-clock readings into an unsigned nanosecond count, and such a count into text. now_ns
 * leaves the refusal of times before the epoch to ns_since_epoch.
 */
#include "msg/timestamp.h"

#include <time.h>

#include <chrono>

#include "msg/error_causes.h"

namespace qrl {

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

}  // namespace

Result<uint64_t> ns_since_epoch(int64_t sec, int64_t nsec) {
  if (sec < 0) {
    // nsec counts forward from sec even before the epoch: sec -1 with nsec 250000000 is 750000000
    // ns behind.
    const auto behind = std::chrono::seconds(-sec) - std::chrono::nanoseconds(nsec);
    return make_error(ErrorKind::Internal, "time went backwards")
        .with_source(ClockErrorCause(behind));
  }
  // Unsigned arithmetic: the count fits until the year 2554.
  return static_cast<uint64_t>(sec) * kNsPerSec + static_cast<uint64_t>(nsec);
}

Result<uint64_t> now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ns_since_epoch(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

Result<std::string> format_ts(uint64_t ns) {
  char text[kTimestampTextMax];
  return std::string(text, format_ts_to(ns, text));
}

}  // namespace qrl
