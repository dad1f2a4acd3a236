// Appends the crash scenario's payloads FIRST .. FIRST+COUNT-1 to the pool at PATH. Built
// with the fault-injection hook: with QUORLANE_CRASH_AT=k it dies before its k-th store.
// With no crash it prints how many stores it made.
#include <cstdio>
#include <cstdlib>

#include "core/pool.h"
#include "core/shared_bytes.h"
#include "crash/crash_scenario.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto pool = qrl::Pool::open(argv[1]);
  if (!pool.ok()) return 3;
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  for (uint32_t i = first; i < first + count; ++i) {
    const std::vector<uint8_t> bytes = qrl::crash_test::payload(i);
    auto seq = pool->append_with_options(bytes, qrl::AppendOptions{i + 1, qrl::Durability::Fast});
    if (!seq.ok()) return 4;
  }
  std::printf("%ld\n", qrl::shared::stores_made());
  return 0;
}
