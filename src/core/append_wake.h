// Waking followers when an append publishes a frame, instead of leaving them to poll.
//
// The wake word and the waiter count live in the header's reserved bytes (pool_format.h).
// The appender advances the word after its header stores, then wakes the futex on it when the
// count is not 0. A follower reads the word before it looks at the ring, counts itself, and
// waits for the word to differ from what it read: an append that published after the look has
// advanced the word, so either the kernel's compare sees the new value and the wait returns at
// once, or the appender saw the count and wakes the wait. Both the word store and the count
// change are fully ordered, so the two sides cannot both miss each other.
//
// Linux futexes on the shared file mapping work across processes and across separate
// mappings of the file. Elsewhere, and for followers that cannot write the count, waiting is
// a sleep of the timeout (the poll interval).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qrl {

// The wake word now (0 when the mapping is too short to hold it).
uint32_t load_wake_word(std::span<const uint8_t> mapping);

// Called by the appender under the append lock, after the header publishes the frame. Makes
// one store into the mapping, and a system call only when a follower is counted.
void wake_followers(uint8_t* mapping, size_t len);

enum class WakeWait : uint8_t {
  Changed,   // the word already differed from `seen`: an append came in meanwhile
  Woken,     // a wake-up arrived (an append, or a spurious one)
  TimedOut,  // the timeout passed
};

// Waits until the wake word differs from `seen`, for at most `timeout`. With a writable
// mapping the follower counts itself while it waits, so that appenders wake it. A read-only
// mapping cannot be counted: it waits on the futex uncounted, woken early only when another
// follower is counted, and otherwise at the timeout, as plain polling would be.
WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout);

// The waiter count now, for tests and the doctor.
uint32_t load_waiter_count(std::span<const uint8_t> mapping);

}  // namespace qrl
