// Finding a message by time: the binary search through the index against the walk over every
// frame header that it saves, in the same run and on the same pool.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msg/find_time.h"
#include "core/cursor.h"
#include "core/notify.h"
#include "core/pool.h"

namespace {

constexpr uint64_t kMessages = 60000;

struct TimedPool {
  std::string dir;
  std::string path;
  qrl::Pool pool;
};

// 60,000 messages stamped 1, 2, 3 ... in a pool whose index holds them all.
TimedPool& timed_pool() {
  static TimedPool* made = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrln-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const std::string path = tmpl + "/t.quorlane";
    qrl::PoolOptions options;
    options.file_size = 4096 + 65536 * 16 + kMessages * 96 + 4096;
    options.index_capacity = 65536;
    qrl::Result<qrl::Pool> created = qrl::Pool::create(path, options);
    if (!created.ok()) std::abort();
    const std::vector<uint8_t> payload(16, 0x5a);
    for (uint64_t ts = 1; ts <= kMessages; ++ts) {
      if (!created->append_with_options(payload, qrl::AppendOptions{ts, qrl::Durability::Fast}).ok())
        std::abort();
    }
    return new TimedPool{tmpl, path, std::move(created).value()};
  }();
  return *made;
}

void BM_FindTime_Search(benchmark::State& state) {
  const qrl::Pool& pool = timed_pool().pool;
  uint64_t ts = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrl::find_time(pool, ts).value());
    ts = ts * 7919 % kMessages + 1;
  }
}
BENCHMARK(BM_FindTime_Search);

// The same answers by walking from the tail until the time is reached.
void BM_FindTime_Walk(benchmark::State& state) {
  const qrl::Pool& pool = timed_pool().pool;
  uint64_t ts = 1;
  for (auto _ : state) {
    qrl::Cursor cursor(pool.cached_header().tail_off, 0);
    uint64_t found = 0;
    while (found == 0) {
      qrl::Result<qrl::CursorStep> step = cursor.next(pool);
      if (!step.ok() || !step->is_frame()) break;
      if (step->frame.timestamp_ns >= ts) found = step->frame.seq;
    }
    benchmark::DoNotOptimize(found);
    ts = ts * 7919 % kMessages + 1;
  }
}
BENCHMARK(BM_FindTime_Walk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TimedPool& p = timed_pool();
  ::sem_unlink(qrl::semaphore_name_for_path(p.path).data());
  std::filesystem::remove_all(p.dir);
  return 0;
}
