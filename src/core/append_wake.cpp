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

bool holds_words(size_t len) { return len >= header_off::kWaitRequests + 4; }

// The waiters woken by each follower that an append woke: the cascade's fan-out.
constexpr int kCascadeFanOut = 2;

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

// Watches the word until it differs from `seen` or `watch` is over; true when it changed.
bool watch_word(const uint8_t* word, uint32_t seen, std::chrono::nanoseconds watch) {
  if (watch.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + watch;
  for (int i = 0;; ++i) {
    if (shared::load_acquire_u32(word) != seen) return true;
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
    cpu_relax();
  }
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

void wake_followers(uint8_t* mapping, size_t len, bool always) {
  if (!holds_words(len)) return;
  uint8_t* word = mapping + header_off::kWakeWord;
  (void)shared::fetch_add_u32(word, 1);                                            // A2
  const bool requested = shared::exchange_u32(mapping + header_off::kWaitRequests, 0) != 0;  // A3
  // Older builds' followers never pass a wake-up on: every one of them is woken here.
  const bool counted = shared::exchange_u32(mapping + header_off::kWaiters, 0) != 0;
#ifdef __linux__
  if (counted) {
    (void)futex(word, FUTEX_WAKE, INT_MAX, nullptr);
  } else if (requested || always) {
    (void)futex(word, FUTEX_WAKE, 1, nullptr);  // A4; the cascade wakes the rest
  }
#else
  (void)requested;
  (void)counted;
  (void)always;
#endif
}

WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds watch) {
  if (timeout.count() <= 0) return WakeWait::TimedOut;
  if (!holds_words(mapping.size())) {
    std::this_thread::sleep_for(timeout);
    return WakeWait::TimedOut;
  }
#ifdef __linux__
  const uint8_t* word = mapping.data() + header_off::kWakeWord;
  if (watch_word(word, seen, std::min(watch, timeout))) return WakeWait::Changed;  // F1b
  if (writable_mapping != nullptr) {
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
  (void)watch;
  std::this_thread::sleep_for(timeout);
  return WakeWait::TimedOut;
#endif
}

uint32_t Pool::wake_word() const { return load_wake_word(mapped_bytes()); }

WakeWait Pool::wait_for_append(uint32_t seen, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds watch) const {
  return wait_for_wake(writable_ ? map_ : nullptr, mapped_bytes(), seen, timeout, watch);
}

}  // namespace qrl
