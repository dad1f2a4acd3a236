#include "core/append_wake.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/pool.h"
#include "core/pool_format.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

bool holds_words(size_t len) { return len >= header_off::kWatchUntil + 8; }

// The waiters woken by each follower that an append woke: the cascade's fan-out.
constexpr int kCascadeFanOut = 2;

// A watcher pays from this many sleepers on. It spares the appender one wake-up per append
// whatever their number, at the price of its naps; the sleepers' own wake-ups cost more than
// those naps only when they are many. Fewer, and the appender wakes them as before.
constexpr uint32_t kCrowd = 16;
// The watcher's timings: it looks between naps (a nap costs a timer wake-up, which on a
// virtual machine is several microseconds of the CPU's time); the lease outlasts a nap by
// far, so that a watcher merely slow to be scheduled keeps it; the watch ends after a quiet
// spell, when the watcher sleeps on the futex like the others and the next append wakes.
constexpr std::chrono::microseconds kWatchNap{50};
constexpr std::chrono::milliseconds kWatchLength{2};
constexpr uint64_t kLeaseNs = 5'000'000;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool lease_holds(uint64_t until, uint64_t now) { return until > now && until - now <= kLeaseNs; }

#ifdef __linux__
// Shared (not FUTEX_PRIVATE_FLAG) operations: the word is in a file mapping that other
// processes map too, and the kernel keys the futex on the file page, not the address.
long futex(const uint8_t* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins on the word until it differs from `seen` or `spin` is over; true when it changed.
bool spin_on_word(const uint8_t* word, uint32_t seen, std::chrono::nanoseconds spin) {
  if (spin.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + spin;
  for (int i = 0;; ++i) {
    if (shared::load_acquire_u32(word) != seen) return true;
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
    cpu_relax();
  }
}

// A5 and A6, by an appender or by a watcher on the appenders' behalf. Notes how many asked,
// for the next follower deciding whether to watch.
void wake_requesters(uint8_t* mapping, bool always) {
  const uint32_t asked = shared::exchange_u32(mapping + header_off::kWaitRequests, 0);
  if (shared::load_acquire_u32(mapping + header_off::kCrowd) != asked) {
    shared::store_release_u32(mapping + header_off::kCrowd, asked);
  }
  if (asked != 0 || always) (void)futex(mapping + header_off::kWakeWord, FUTEX_WAKE, 1, nullptr);
}

enum class Watch : uint8_t {
  Elsewhere,  // not worth it, or another follower watches: sleep on the futex
  Over,       // watched until the end of the watch (or the timeout) and saw nothing
  Changed,    // the word moved; the sleepers have been woken
  Interrupted,
};

// Steps W1 to W4. `spent` is what the watch took of the caller's timeout.
Watch watch_for_others(uint8_t* mapping, uint32_t seen, std::chrono::nanoseconds timeout,
                       bool always, std::chrono::nanoseconds& spent) {
  if (shared::load_acquire_u32(mapping + header_off::kCrowd) < kCrowd) return Watch::Elsewhere;
  uint8_t* lease = mapping + header_off::kWatchUntil;
  const uint8_t* word = mapping + header_off::kWakeWord;
  const uint64_t start = monotonic_ns();
  uint64_t held = shared::load_seq_cst_u64(lease);
  if (held != 0 && lease_holds(held, start)) return Watch::Elsewhere;
  const uint64_t lapsed = held;
  uint64_t mine = start + kLeaseNs;
  if (!shared::compare_exchange_u64(lease, held, mine)) return Watch::Elsewhere;  // W1
  if (lapsed != 0) wake_requesters(mapping, always);

  const uint64_t end =
      start + static_cast<uint64_t>(std::min<std::chrono::nanoseconds>(timeout, kWatchLength).count());
  bool lost = false, interrupted = false;
  while (shared::load_acquire_u32(word) == seen) {  // W2
    const uint64_t now = monotonic_ns();
    if (now >= end) break;
    uint64_t renewed = mine;
    if (!shared::compare_exchange_u64(lease, renewed, now + kLeaseNs)) {
      lost = true;
      break;
    }
    mine = now + kLeaseNs;
    const timespec nap{0, static_cast<long>(std::min<uint64_t>(
                              end - now, std::chrono::nanoseconds(kWatchNap).count()))};
    if (nanosleep(&nap, nullptr) != 0 && errno == EINTR) {
      interrupted = true;
      break;
    }
  }
  if (!lost) {
    uint64_t expected = mine;
    (void)shared::compare_exchange_u64(lease, expected, 0);  // W3
  }
  spent = std::chrono::nanoseconds(monotonic_ns() - start);
  if (shared::load_seq_cst_u32(word) != seen) {  // W4
    wake_requesters(mapping, always);
    return Watch::Changed;
  }
  return interrupted ? Watch::Interrupted : Watch::Over;
}
#endif

}  // namespace

uint32_t load_wake_word(std::span<const uint8_t> mapping) {
  if (!holds_words(mapping.size())) return 0;
  return shared::load_acquire_u32(mapping.data() + header_off::kWakeWord);
}

uint32_t load_wait_requests(std::span<const uint8_t> mapping) {
  if (!holds_words(mapping.size())) return 0;
  return shared::load_acquire_u32(mapping.data() + header_off::kWaitRequests);
}

bool watcher_holds(std::span<const uint8_t> mapping) {
  if (!holds_words(mapping.size())) return false;
  const uint64_t until = shared::load_seq_cst_u64(mapping.data() + header_off::kWatchUntil);
  return until != 0 && lease_holds(until, monotonic_ns());
}

void wake_followers(uint8_t* mapping, size_t len, bool always) {
  if (!holds_words(len)) return;
  uint8_t* word = mapping + header_off::kWakeWord;
  const uint8_t* lease = mapping + header_off::kWatchUntil;
  const uint64_t before = shared::load_seq_cst_u64(lease);  // A2
  (void)shared::fetch_add_u32(word, 1);                     // A3
  const bool watched = before != 0 && shared::load_seq_cst_u64(lease) == before &&  // A4
                       lease_holds(before, monotonic_ns());
  // Older builds' followers know no watcher and never pass a wake-up on: every one of them
  // is woken here.
  const bool counted = shared::exchange_u32(mapping + header_off::kWaiters, 0) != 0;
#ifdef __linux__
  if (counted) {
    (void)shared::exchange_u32(mapping + header_off::kWaitRequests, 0);
    (void)futex(word, FUTEX_WAKE, INT_MAX, nullptr);
  } else if (!watched) {
    wake_requesters(mapping, always);  // A5, A6; the cascade wakes the rest
  }
#else
  (void)watched;
  (void)counted;
  (void)always;
#endif
}

WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds spin,
                       bool wakes_always) {
  if (timeout.count() <= 0) return WakeWait::TimedOut;
  if (!holds_words(mapping.size())) {
    std::this_thread::sleep_for(timeout);
    return WakeWait::TimedOut;
  }
#ifdef __linux__
  const uint8_t* word = mapping.data() + header_off::kWakeWord;
  if (spin_on_word(word, seen, std::min(spin, timeout))) return WakeWait::Changed;  // F1b
  if (writable_mapping != nullptr) {
    std::chrono::nanoseconds spent{};
    switch (watch_for_others(writable_mapping, seen, timeout, wakes_always, spent)) {
      case Watch::Changed:
        return WakeWait::Changed;
      case Watch::Interrupted:
        return WakeWait::Woken;  // the caller looks at the ring again
      case Watch::Over:
        timeout -= spent;
        if (timeout.count() <= 0) return WakeWait::TimedOut;
        break;
      case Watch::Elsewhere:
        break;
    }
    (void)shared::fetch_add_u32(writable_mapping + header_off::kWaitRequests, 1);  // F2
  }
  const timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
                    static_cast<long>(timeout.count() % 1000000000)};
  // F3. The kernel compares the word in the file's byte order.
  const long rc = futex(word, FUTEX_WAIT, shared::to_le(seen), &ts);
  const int err = errno;
  if (rc == 0) {
    // F4: passed on at once, and only for a new word, so that late cascades die out.
    if (shared::load_acquire_u32(word) != seen) {
      (void)futex(word, FUTEX_WAKE, kCascadeFanOut, nullptr);
    }
    return WakeWait::Woken;
  }
  if (err == EAGAIN) return WakeWait::Changed;
  if (err == ETIMEDOUT) return WakeWait::TimedOut;
  if (err == EINTR) return WakeWait::Woken;  // the caller looks at the ring again
  // A kernel that refuses the futex here: poll.
  std::this_thread::sleep_for(timeout);
  return WakeWait::TimedOut;
#else
  (void)writable_mapping;
  (void)seen;
  (void)spin;
  (void)wakes_always;
  std::this_thread::sleep_for(timeout);
  return WakeWait::TimedOut;
#endif
}

uint32_t Pool::wake_word() const { return load_wake_word(mapped_bytes()); }

WakeWait Pool::wait_for_append(uint32_t seen, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds spin) const {
  return wait_for_wake(writable_ ? map_ : nullptr, mapped_bytes(), seen, timeout, spin, wakes_always_);
}

}  // namespace qrl
