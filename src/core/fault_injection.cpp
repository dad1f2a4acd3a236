// The crash hook of test builds (QUORLANE_FAULT_INJECTION); empty otherwise.
#ifdef QUORLANE_FAULT_INJECTION
#include <unistd.h>

#include <cstdlib>

#include "core/shared_bytes.h"

namespace qrl::shared {

namespace {

// Read at the first store, so that a process set up by fork and exec sees its own environment.
long crash_at() {
  static const long k = [] {
    const char* text = std::getenv("QUORLANE_CRASH_AT");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return k;
}

long stores = 0;

}  // namespace

void before_store() {
  const long k = crash_at();
  if (__atomic_add_fetch(&stores, 1, __ATOMIC_RELAXED) == k && k > 0) ::_exit(86);
}

long stores_made() { return __atomic_load_n(&stores, __ATOMIC_RELAXED); }

}  // namespace qrl::shared
#endif
