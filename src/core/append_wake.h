// Waking followers when an append publishes a frame, instead of leaving them to poll.
//
// Three words in the header's reserved bytes (pool_format.h): the wake word (104), which every
// append advances; the wait requests (112), which a follower of this build raises before each
// wait and an appender swaps back to 0 when it wakes; and the waiter count (108) of older
// builds, whose followers count themselves in and out of their waits.
//
// The appender, after releasing the append lock so that no other appender waits for it:
//   A1  publishes the frame (the header stores, under the lock)
//   A2  advances the wake word (a fully ordered read-modify-write)
//   A3  swaps the wait requests to 0 (fully ordered)
//   A4  when they were not 0, or always when followers that cannot write the pool may wait,
//       wakes one waiter of the futex on the wake word
// and wakes every waiter when the older builds' count is not 0, which it also swaps to 0.
// A follower:
//   F1  loads the wake word (`seen`), then looks at the ring and finds nothing new
//   F1b may watch the word for a few microseconds (loads only), returning when it changed
//   F2  adds 1 to the wait requests (fully ordered; a read-only follower cannot)
//   F3  FUTEX_WAIT on the wake word, expecting `seen`
//   F4  woken with the word changed: wakes two more waiters, then looks at the ring again.
//
// No wake-up is lost. Take an append whose A2 makes the word differ from `seen` (F1b only
// loads the word and, when it changed, sends the follower back to the ring as F1 would: it
// only delays F2, and the cases below hold as they are):
//   - A2 before F1: F1 loads the new word (acquire, paired with A2), so F1's look at the ring
//     sees the frame published in A1, and the follower does not wait.
//   - F2 after A3 (in the single order of fully ordered operations): A2 < A3 < F2 < F3, so the
//     kernel's compare in F3 sees the new word and the wait returns at once.
//   - F2 before A3: A3 reads a non-zero value and A4 wakes. The kernel compares and queues a
//     waiter atomically with respect to a wake: either F3 queued before A4's wake, and is
//     woken by it or by the cascade below, or its compare came after, when A2 was done, and it
//     returns at once.
// The cascade: A4 wakes one waiter; each waiter woken by a new word wakes two more before it
// does anything else, so all queued waiters are woken in a tree, and the appender pays one
// wake-up however many follow. A waiter woken without a new word (by a cascade that came
// late) wakes nobody, so cascades end. A follower killed between its wake and F4 leaves the
// waiters below it to their poll interval; a follower killed inside its wait leaves the wait
// requests non-zero, which costs one needless wake-up and is then cleared: nothing leaks.
//
// Older builds: their followers raise the count at 108 and never cascade, so it is answered
// by waking everyone, and swapped to 0 to heal a count left by a dead follower (their
// decrement stops at 0; one of two such followers may then wait until its poll interval).
// Their appenders look only at 108 and so never wake this build's followers, which then see
// their appends at the poll interval. Linux futexes on the shared file mapping work across
// processes and across separate mappings; elsewhere waiting is a sleep of the timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qrl {

// The wake word now (0 when the mapping is too short to hold it).
uint32_t load_wake_word(std::span<const uint8_t> mapping);

// Called by the appender after it released the append lock (steps A2 to A4 above).
// `always`: followers that cannot write the pool may wait; wake one even when none asked.
void wake_followers(uint8_t* mapping, size_t len, bool always);

enum class WakeWait : uint8_t {
  Changed,   // the word already differed from `seen`: an append came in meanwhile
  Woken,     // a wake-up arrived (an append, or a spurious one)
  TimedOut,  // the timeout passed
};

// Waits until the wake word differs from `seen`, for at most `timeout` (steps F1b to F4).
// `watch`: how long to watch the word before asking to be woken. An append within it is
// seen without the appender's wake-up, a cross-CPU wake in the kernel that costs the
// appender several times its own work; worth it for consumers, whose next message is
// usually near, not for crowds of followers, whose watching takes CPUs from each other.
// With a writable mapping the follower raises the wait requests first, so that appenders
// wake it. A read-only mapping cannot: it is woken by appenders of pools that others may
// read (Pool::wakes_always), by the cascade of other followers, or at the timeout.
WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds watch = {});

// The wait requests now, for tests and the doctor: waits begun since the last wake-up.
uint32_t load_wait_requests(std::span<const uint8_t> mapping);

}  // namespace qrl
