// The one place where memory orderings on the shared pool mapping live.
//
// The mapping is written by one appender at a time (under the file lock) and read by any
// number of threads and processes without locks. Every field that publishes progress (a
// frame's state, each pool header field) is stored with release ordering and loaded with
// acquire ordering, so that a reader which sees a value also sees every store the writer
// made before it. Payload bytes are plain copies; readers re-check the frame afterwards.
//
// All integers in the file are little-endian. A damaged header may point at offsets that
// are not naturally aligned; those fall back to a plain copy so that nothing misaligned is
// ever accessed atomically.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qrl::shared {

#ifdef QUORLANE_FAULT_INJECTION
// Test builds only: ends the process with _exit(86) just before its k-th store into a pool
// mapping when QUORLANE_CRASH_AT=k is set, so that tests can stop an append at every store.
void before_store();
long stores_made();
#else
inline void before_store() {}
#endif

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <class T>
inline T to_le(T v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else if constexpr (sizeof(T) == 8) {
    return __builtin_bswap64(v);
  } else {
    return __builtin_bswap32(v);
  }
}

// Always inlined: readers make a dozen of these per step, and on x86 each is one plain load.
template <class T>
[[gnu::always_inline]] inline T load_acquire(const uint8_t* p) {
  T v;
  if ((reinterpret_cast<uintptr_t>(p) & (sizeof(T) - 1)) == 0) {
    v = __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_ACQUIRE);
  } else {
    std::memcpy(&v, p, sizeof(T));
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return to_le(v);
}

template <class T>
inline void store_release(uint8_t* p, T value) {
  before_store();
  T v = to_le(value);
  if ((reinterpret_cast<uintptr_t>(p) & (sizeof(T) - 1)) == 0) {
    __atomic_store_n(reinterpret_cast<T*>(p), v, __ATOMIC_RELEASE);
  } else {
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(p, &v, sizeof(T));
  }
}

[[gnu::always_inline]] inline uint32_t load_acquire_u32(const uint8_t* p) {
  return load_acquire<uint32_t>(p);
}
[[gnu::always_inline]] inline uint64_t load_acquire_u64(const uint8_t* p) {
  return load_acquire<uint64_t>(p);
}
inline void store_release_u32(uint8_t* p, uint32_t v) { store_release<uint32_t>(p, v); }
inline void store_release_u64(uint8_t* p, uint64_t v) { store_release<uint64_t>(p, v); }

// Payload and marker bytes: plain copies, ordered by the release/acquire accesses around them.
inline void copy_in(uint8_t* dst, const void* src, size_t n) {
  before_store();
  if (n != 0) std::memcpy(dst, src, n);
}

inline void fill_zero(uint8_t* dst, size_t n) {
  before_store();
  if (n != 0) std::memset(dst, 0, n);
}

// Words that several processes change at once (the followers' wake-up words, always 4-byte
// aligned): read-modify-writes with full ordering, in the file's byte order.
template <class Change>
inline uint32_t update_u32(uint8_t* p, Change change) {
  before_store();
  uint32_t* word = reinterpret_cast<uint32_t*>(p);
  uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(word, &seen, to_le(change(to_le(seen))), false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return to_le(seen);
}
// Adds v (wrapping) and returns the value before.
inline uint32_t fetch_add_u32(uint8_t* p, uint32_t v) {
  return update_u32(p, [v](uint32_t now) { return now + v; });
}
// Stores v and returns the value before.
inline uint32_t exchange_u32(uint8_t* p, uint32_t v) {
  return update_u32(p, [v](uint32_t) { return v; });
}

// Lock words that several processes change at once (4-byte aligned): a compare-and-swap with
// full ordering, on values in the file's byte order. A failed swap leaves the word's value in
// `expected`.
inline bool compare_exchange_u32(uint8_t* p, uint32_t& expected, uint32_t desired) {
  before_store();
  uint32_t* word = reinterpret_cast<uint32_t*>(p);
  uint32_t seen = to_le(expected);
  const bool swapped =
      __atomic_compare_exchange_n(word, &seen, to_le(desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  expected = to_le(seen);
  return swapped;
}

// The watch lease (8-byte aligned): a compare-and-swap and a load, both fully ordered, so that
// a swap and a later load of the wake word on one side, and an advance of the wake word and a
// later load of the lease on the other, fall into one order (see append_wake.h).
inline bool compare_exchange_u64(uint8_t* p, uint64_t& expected, uint64_t desired) {
  before_store();
  uint64_t* word = reinterpret_cast<uint64_t*>(p);
  uint64_t seen = to_le(expected);
  const bool swapped =
      __atomic_compare_exchange_n(word, &seen, to_le(desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  expected = to_le(seen);
  return swapped;
}
inline uint64_t load_seq_cst_u64(const uint8_t* p) {
  return to_le(__atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_SEQ_CST));
}
inline uint32_t load_seq_cst_u32(const uint8_t* p) {
  return to_le(__atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_SEQ_CST));
}

// A store that must be ordered before a later load of another word (store-load ordering,
// which release and acquire alone do not give).
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// A writer about to overwrite bytes that readers may still hold: the stores announcing the
// overwrite must be visible before any overwriting store (paired with reader_fence).
inline void writer_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// A reader that copied bytes and now re-checks that they were not overwritten meanwhile:
// its copies must complete before the re-check loads.
inline void reader_fence() { std::atomic_thread_fence(std::memory_order_acquire); }

// Overflow-checked "does [off, off + len) lie inside [0, total)".
inline bool range_inside(uint64_t off, uint64_t len, uint64_t total) {
  return off <= total && len <= total - off;
}

}  // namespace qrl::shared
