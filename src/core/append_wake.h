// Waking followers when an append publishes a frame, instead of leaving them to poll.
//
// Words in the header's reserved bytes (pool_format.h): the wake word (104), which every
// append advances; the wait requests (112), which a follower of this build raises before each
// wait and an appender swaps back to 0 when it wakes; the crowd (116), how many had asked at
// the last wake-up; the watch lease (120), held by at most one follower at a time that
// watches the word while a crowd of others sleeps; and the waiter count (108) of older
// builds, whose followers count themselves in and out of their waits.
//
// Why a watcher: waking a sleeping process is a kernel call that, to another CPU, costs the
// caller an interrupt into that CPU: on a virtual machine several times an append's own work.
// While a follower that has just delivered watches the word, appends cost no such call; the
// watcher makes it, for everyone else, when it sees the word move. Its naps cost CPU time of
// their own, which pays only beside a crowd's wake-ups: with few followers, none watches.
//
// The appender, after releasing the append lock so that no other appender waits for it:
//   A1  publishes the frame (the header stores, under the lock)
//   A2  loads the lease (fully ordered)
//   A3  advances the wake word (a fully ordered read-modify-write)
//   A4  loads the lease again (fully ordered); when both loads found the same lease holding,
//       it stops here: that watcher will see A3
//   A5  swaps the wait requests to 0 (fully ordered)
//   A6  when they were not 0, or always when followers that cannot write the pool may wait,
//       wakes one waiter of the futex on the wake word
// and wakes every waiter when the older builds' count is not 0, which it also swaps to 0.
// A lease holds when its deadline is ahead of the appender's clock by at most one lease: a
// lapsed one belongs to a watcher that died or stalled, one further ahead to a clock that
// differs (another time namespace), and neither is believed.
// A follower with a writable mapping:
//   F1  loads the wake word (`seen`, acquire), then looks at the ring and finds nothing new
//   F1b may spin on the word for a few microseconds (loads only), returning when it changed
//   W1  when the last wake-up found a crowd and no lease holds, takes it (fully ordered
//       compare-and-swap); one taken over from a lapsed watcher is followed by the wake-up
//       of A5 and A6, which that watcher may owe
//   W2  watches the word (loads), renewing the lease (compare-and-swap to a later deadline)
//       as it goes, until the word moves or its watch is over; a failed renewal: lost
//   W3  gives the lease back (compare-and-swap to 0, fully ordered) unless it lost it
//   W4  loads the word (fully ordered); when it moved, makes the wake-up of A5 and A6 and
//       goes back to the ring
//   F2  adds 1 to the wait requests (fully ordered; a read-only follower cannot)
//   F3  FUTEX_WAIT on the wake word, expecting `seen`
//   F4  woken with the word changed: wakes two more waiters, then looks at the ring again.
// A read-only follower goes from F1 (and F1b) to F3. The watcher sleeps between its looks in W2, but not
// on the futex, so cascades among the sleepers never stop at it.
//
// No wake-up is lost. Take an append whose A3 makes the word differ from a sleeper's `seen`
// (F1b only loads the word and, when it changed, sends the follower back to the ring as F1
// would: it only delays what follows, and the cases below hold as they are).
// When it does not stop at A4, it wakes as if there were no watcher:
//   - A3 before F1: F1 loads the new word (acquire, paired with A3), so F1's look at the ring
//     sees the frame published in A1, and the follower does not wait.
//   - F2 after A5 (in the single order of fully ordered operations): A3 < A5 < F2 < F3, so the
//     kernel's compare in F3 sees the new word and the wait returns at once.
//   - F2 before A5: A5 reads a non-zero value and A6 wakes. The kernel compares and queues a
//     waiter atomically with respect to a wake: either F3 queued before A6's wake, and is
//     woken by it or by the cascade below, or its compare came after, when A3 was done, and it
//     returns at once.
// When it stops at A4, A2 and A4 read one value v that some watcher w stored in W1 or W2
// (deadlines are clock readings that only grow, so a value read twice is one store), so
// that store < A2 < A3 < A4 in that order. w's F1 came before its store and read a word older
// than A3's (had it read A3's, A3 would come before the store). The next change of the lease
// after v comes after A4: w's renewal (then the same holds for the change after it), w's W3,
// whose W4 then loads A3's word or a later one, finds it moved from `seen` and wakes; or
// another follower's W1 taking the lapsed lease over, which then wakes. Either wake-up comes
// after A3, and the three cases above hold with it in place of the appender's. A watcher that
// dies holding the lease makes neither: the appends until it lapses leave the sleepers to
// the next append after that, the next watcher's W1, or their poll interval.
// The cascade: A6 wakes one waiter; each waiter woken by a new word wakes two more before it
// does anything else, so all queued waiters are woken in a tree, and the appender pays one
// wake-up however many follow. A waiter woken without a new word (by a cascade that came
// late) wakes nobody, so cascades end. A follower killed between its wake and F4 leaves the
// waiters below it to their poll interval; a follower killed inside its wait leaves the wait
// requests non-zero, which costs one needless wake-up and is then cleared: nothing leaks.
//
// Older builds: their followers raise the count at 108 and never cascade, so it is answered
// by waking everyone, and swapped to 0 to heal a count left by a dead follower (their
// decrement stops at 0; one of two such followers may then wait until its poll interval).
// They know no lease, so an appender answers their count whether a watcher holds or not.
// Their appenders look only at 108 and so never wake this build's followers, which then see
// their appends at the poll interval (a watcher sees them at once). Linux futexes on the
// shared file mapping work across processes and across separate mappings; elsewhere waiting
// is a sleep of the timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qrl {

// The wake word now (0 when the mapping is too short to hold it).
uint32_t load_wake_word(std::span<const uint8_t> mapping);

// Called by the appender after it released the append lock (steps A2 to A6 above).
// `always`: followers that cannot write the pool may wait; wake one even when none asked.
void wake_followers(uint8_t* mapping, size_t len, bool always);

enum class WakeWait : uint8_t {
  Changed,   // the word already differed from `seen`: an append came in meanwhile
  Woken,     // a wake-up arrived (an append, or a spurious one)
  TimedOut,  // the timeout passed
};

// Waits until the wake word differs from `seen`, for at most `timeout` (steps F1b to F4).
// `spin`: how long to spin on the word first. An append within it is seen without the
// appender's wake-up; worth it for consumers, whose next message is usually near, not for
// crowds of followers, whose spinning takes CPUs from each other.
// With a writable mapping the follower watches for a crowd when no other does, else raises
// the wait requests, so that appenders wake it; `wakes_always` is the pool's, for the
// wake-up a watcher makes. A read-only mapping cannot: it is woken by appenders (or
// watchers) of pools that others may read (Pool::wakes_always), by the cascade of other
// followers, or at the timeout.
WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds spin = {},
                       bool wakes_always = false);

// The wait requests now, for tests and the doctor: waits begun since the last wake-up.
uint32_t load_wait_requests(std::span<const uint8_t> mapping);

// Whether a watcher's lease holds now, for tests and benchmarks.
bool watcher_holds(std::span<const uint8_t> mapping);

}  // namespace qrl
