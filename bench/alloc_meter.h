// Counting allocations in a benchmark binary: calls of malloc, calloc and realloc and the
// bytes asked for, and the heap still in use after a run. The executable's malloc interposes on
// every library's, libquorlane.so and libstdc++'s operator new included. Plain counters:
// everything measured runs on one thread. Include it in one source file of the binary only: it
// defines malloc.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
}

namespace {
uint64_t g_alloc_calls = 0;
uint64_t g_alloc_bytes = 0;
}  // namespace

extern "C" void* malloc(size_t n) noexcept {
  ++g_alloc_calls;
  g_alloc_bytes += n;
  return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t size) noexcept {
  ++g_alloc_calls;
  g_alloc_bytes += n * size;
  return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t n) noexcept {
  ++g_alloc_calls;
  g_alloc_bytes += n;
  return __libc_realloc(p, n);
}

namespace qrl::bench {

// Counts allocations from construction to report().
class AllocMeter {
 public:
  AllocMeter()
      : calls_(g_alloc_calls), bytes_(g_alloc_bytes), heap_(mallinfo2().uordblks) {}
  void report(benchmark::State& state) const {
    const double calls = static_cast<double>(g_alloc_calls - calls_);
    const double bytes = static_cast<double>(g_alloc_bytes - bytes_);
    const double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_);
    state.counters["allocs/op"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
    state.counters["B/op"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
    state.counters["heap+"] = benchmark::Counter(heap);
  }

 private:
  uint64_t calls_;
  uint64_t bytes_;
  size_t heap_;
};

}  // namespace qrl::bench
