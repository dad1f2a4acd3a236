// Pulls from the consumer "w" of the pool at PATH through a fixed script of claims, acks, naks,
// a redelivery and an eviction. Built with the fault-injection hook: with QUORLANE_CRASH_AT=k
// it dies before its k-th store (into the pool or the consumers file). Writes "A seq" once an
// acknowledgement of seq has returned, and at the end the number of stores it made.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/pool.h"
#include "core/shared_bytes.h"
#include "crash/consumer_scenario.h"
#include "msg/consumer.h"

namespace {

using qrl::Consumer;

void acked(uint64_t seq) {
  const std::string line = "A " + std::to_string(seq) + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(5);
}

uint64_t take(Consumer& c) {
  auto d = c.next(Consumer::Clock::now() + std::chrono::seconds(2),
                  [](const qrl::FrameRef& f) { return qrl::Result<size_t>(f.payload.size()); });
  if (!d.ok() || !d->has_value()) ::_exit(4);
  return (*d)->seq;
}

void ok(const qrl::Status& st) {
  if (!st.ok()) ::_exit(6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto pool = qrl::Pool::open(argv[1]);
  if (!pool.ok()) return 3;
  const qrl::ConsumerOptions options = qrl::crash_test::consumer_options();
  auto opened = Consumer::open(*pool, "w", &options);
  if (!opened.ok()) return 3;
  Consumer& c = *opened;
  const uint64_t a = take(c), b = take(c);
  (void)take(c);
  ok(c.ack(a));
  acked(a);
  ok(c.nak(b, 0));
  const uint64_t again = take(c);  // b once more
  ok(c.ack(again));
  acked(again);
  // Evicts what is still pending and numbers never claimed.
  for (uint64_t i = 0; i < qrl::crash_test::kEvictingAppends; ++i) {
    const auto bytes = qrl::crash_test::consumer_payload();
    if (!pool->append_with_options(bytes, qrl::AppendOptions{i, qrl::Durability::Fast}).ok()) return 7;
  }
  const uint64_t after = take(c);
  (void)take(c);
  ok(c.ack_upto(after));
  acked(after);
  const uint64_t last = take(c);
  ok(c.ack(last));
  acked(last);
  std::printf("stores %ld\n", qrl::shared::stores_made());
  return 0;
}
