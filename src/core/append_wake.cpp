#include "core/append_wake.h"

#include <time.h>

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

bool holds_words(size_t len) { return len >= header_off::kWaiters + 4; }

#ifdef __linux__
// Shared (not FUTEX_PRIVATE_FLAG) operations: the word is in a file mapping that other
// processes map too, and the kernel keys the futex on the file page, not the address.
long futex(const uint8_t* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}
#endif

}  // namespace

uint32_t load_wake_word(std::span<const uint8_t> mapping) {
  if (!holds_words(mapping.size())) return 0;
  return shared::load_acquire_u32(mapping.data() + header_off::kWakeWord);
}

uint32_t load_waiter_count(std::span<const uint8_t> mapping) {
  if (!holds_words(mapping.size())) return 0;
  return shared::load_acquire_u32(mapping.data() + header_off::kWaiters);
}

void wake_followers(uint8_t* mapping, size_t len) {
  if (!holds_words(len)) return;
  uint8_t* word = mapping + header_off::kWakeWord;
  shared::store_release_u32(word, shared::load_acquire_u32(word) + 1);
  // The word store before the count load: a follower that counted itself after this load has
  // not yet compared the word, and will see the new value.
  shared::full_fence();
  if (shared::load_acquire_u32(mapping + header_off::kWaiters) == 0) return;
#ifdef __linux__
  (void)futex(word, FUTEX_WAKE, INT_MAX, nullptr);
#endif
}

WakeWait wait_for_wake(uint8_t* writable_mapping, std::span<const uint8_t> mapping, uint32_t seen,
                       std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return WakeWait::TimedOut;
  if (!holds_words(mapping.size())) {
    std::this_thread::sleep_for(timeout);
    return WakeWait::TimedOut;
  }
#ifdef __linux__
  const uint8_t* word = mapping.data() + header_off::kWakeWord;
  if (writable_mapping != nullptr) {
    shared::count_change_u32(writable_mapping + header_off::kWaiters, true);
  }
  const timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
                    static_cast<long>(timeout.count() % 1000000000)};
  // The kernel compares the word in the file's byte order.
  const long rc = futex(word, FUTEX_WAIT, shared::to_le(seen), &ts);
  const int err = errno;
  if (writable_mapping != nullptr) {
    shared::count_change_u32(writable_mapping + header_off::kWaiters, false);
  }
  if (rc == 0) return WakeWait::Woken;
  if (err == EAGAIN) return WakeWait::Changed;
  if (err == ETIMEDOUT) return WakeWait::TimedOut;
  if (err == EINTR) return WakeWait::Woken;  // the caller looks at the ring again
  // A kernel that refuses the futex here (say, on a read-only mapping): poll.
  std::this_thread::sleep_for(timeout);
  return WakeWait::TimedOut;
#else
  (void)writable_mapping;
  (void)seen;
  std::this_thread::sleep_for(timeout);
  return WakeWait::TimedOut;
#endif
}

uint32_t Pool::wake_word() const { return load_wake_word(mapped_bytes()); }

WakeWait Pool::wait_for_append(uint32_t seen, std::chrono::nanoseconds timeout) const {
  return wait_for_wake(writable_ ? map_ : nullptr, mapped_bytes(), seen, timeout);
}

}  // namespace qrl
