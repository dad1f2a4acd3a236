// The pool and consumer that the consumer crash tests stop at every store.
#pragma once

#include <cstdint>
#include <vector>

#include "msg/consumer.h"

namespace qrl::crash_test {

inline constexpr uint64_t kConsumerPoolSize = 16384;
inline constexpr uint64_t kFirstMessages = 6;
inline constexpr uint64_t kEvictingAppends = 14;  // enough to lap the ring

inline std::vector<uint8_t> consumer_payload() { return std::vector<uint8_t>(800, 0x5A); }

inline ConsumerOptions consumer_options() {
  ConsumerOptions o;
  o.ack_wait_ns = 3'000'000;  // what a dead puller held comes back soon
  o.max_ack_pending = 8;
  return o;
}

}  // namespace qrl::crash_test
