// Storage engine speed: append against the floor its design requires, reads by number, walks.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "append_floor.h"
#include "core/cursor.h"
#include "core/notify.h"
#include "core/pool.h"

namespace {

using qrl::AppendOptions;
using qrl::Cursor;
using qrl::Durability;
using qrl::Pool;
using qrl::PoolOptions;

std::string scratch_dir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrln-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

Pool fresh_pool(const std::string& name, uint64_t size, std::optional<uint32_t> index = std::nullopt) {
  std::string path = scratch_dir() + "/" + name;
  std::filesystem::remove(path);
  auto pool = Pool::create(path, PoolOptions{size, index});
  if (!pool.ok()) std::abort();
  return std::move(pool).value();
}

void BM_Append(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Pool pool = fresh_pool("append-" + std::to_string(n), 16u << 20);
  std::vector<uint8_t> payload(n, 0x5A);
  uint64_t ts = 1;
  for (auto _ : state) {
    auto seq = pool.append_with_options(payload, AppendOptions{ts++, Durability::Fast});
    if (!seq.ok()) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(seq);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  ::sem_unlink(qrl::semaphore_name_for_path(pool.path()).data());
}

// What one append cannot avoid (the floor shared with the message benchmark), on a file the
// size of the append pool.
void BM_AppendFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = scratch_dir() + "/floor-" + std::to_string(n);
  std::filesystem::remove(path);
  qrl::bench::AppendFloor floor;  // removes its semaphore when it goes
  if (!floor.create(path, 16u << 20)) return state.SkipWithError("no floor file");
  std::vector<uint8_t> payload(n, 0x5A);
  for (auto _ : state) {
    if (!floor.append(payload.data(), n)) return state.SkipWithError("floor failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A ring filled with 256-byte payloads, wrapped once so that reads start mid-ring.
Pool filled_pool(const std::string& name, uint64_t size, std::optional<uint32_t> index) {
  Pool pool = fresh_pool(name, size, index);
  std::vector<uint8_t> payload(256, 0x33);
  const uint64_t ring = pool.cached_header().ring_size;
  for (uint64_t i = 0; i < 2 * ring / 328; ++i) {
    if (!pool.append_with_options(payload, AppendOptions{i, Durability::Fast}).ok()) std::abort();
  }
  ::sem_unlink(qrl::semaphore_name_for_path(pool.path()).data());
  return pool;
}

void get_bench(benchmark::State& state, Pool& pool) {
  const auto& h = pool.cached_header();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    uint64_t seq = h.oldest_seq + rng() % (h.newest_seq - h.oldest_seq + 1);
    auto frame = pool.get(seq);
    if (!frame.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(frame);
  }
}

void BM_GetIndexed(benchmark::State& state) {
  static Pool pool = filled_pool("get-indexed", 4u << 20, std::nullopt);
  get_bench(state, pool);
}

void BM_GetWalking(benchmark::State& state) {
  // No index: every get walks from the tail (about 200 live frames, half of them on average).
  static Pool pool = filled_pool("get-walk", 4096 + 65536, 0);
  get_bench(state, pool);
  state.counters["live_frames"] =
      static_cast<double>(pool.cached_header().newest_seq - pool.cached_header().oldest_seq + 1);
}

void BM_CursorWalk(benchmark::State& state) {
  static Pool pool = filled_pool("walk", 4u << 20, std::nullopt);
  uint64_t frames = 0;
  for (auto _ : state) {
    Cursor cursor;
    for (;;) {
      auto step = cursor.next(pool);
      if (!step.ok()) { state.SkipWithError("next failed"); break; }
      if (step->is_pending()) break;
      if (step->is_frame()) {
        ++frames;
        benchmark::DoNotOptimize(step->frame.payload.data());
      }
    }
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// One stream step per message (cursor and re-check, the payload not copied) over 1036-byte
// frames, the size of a 200-byte JSON message stored as lite3. On a mapping whose pages this
// process has touched before, and on a fresh one (a new Pool per pass, as every new stream
// has): the difference is the first touch of each page, paid once per page per mapping.
Pool& kib_pool() {
  static Pool pool = [] {
    Pool p = fresh_pool("walk-1k", 2048 * 1116 * 5 / 4 + (2u << 20));
    std::vector<uint8_t> payload(1036, 0x33);
    for (uint64_t i = 0; i < 2048; ++i) {
      if (!p.append_with_options(payload, AppendOptions{i + 1, Durability::Fast}).ok()) std::abort();
    }
    ::sem_unlink(qrl::semaphore_name_for_path(p.path()).data());
    return p;
  }();
  return pool;
}

void walk_all(benchmark::State& state, const Pool& pool, uint64_t& frames) {
  Cursor cursor;
  for (;;) {
    auto step = cursor.next(pool);
    if (!step.ok()) return state.SkipWithError("next failed");
    if (step->is_pending()) return;
    if (step->is_frame()) {
      if (!pool.recheck(step->frame).ok()) return state.SkipWithError("recheck failed");
      ++frames;
    }
  }
}

void BM_CursorRecheckTouched(benchmark::State& state) {
  const Pool& pool = kib_pool();
  uint64_t frames = 0;
  for (auto _ : state) walk_all(state, pool, frames);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CursorRecheckFresh(benchmark::State& state) {
  const std::string path = kib_pool().path();
  uint64_t frames = 0;
  std::optional<Pool> pool;
  for (auto _ : state) {
    state.PauseTiming();
    pool.reset();  // the unmapping is not timed either
    auto opened = Pool::open(path);
    if (!opened.ok()) return state.SkipWithError("open failed");
    pool.emplace(std::move(opened).value());
    state.ResumeTiming();
    walk_all(state, *pool, frames);
  }
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Append)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_AppendFloor)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_GetIndexed);
BENCHMARK(BM_GetWalking);
BENCHMARK(BM_CursorWalk);
BENCHMARK(BM_CursorRecheckTouched);
BENCHMARK(BM_CursorRecheckFresh);

// Console output as usual, plus the append/floor ratio per payload size measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repetitions when there are several, else the single run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.count(name)) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"64", "256", "4096"}) {
      auto a = times_.find(std::string("BM_Append/") + size);
      auto f = times_.find(std::string("BM_AppendFloor/") + size);
      if (a == times_.end() || f == times_.end() || f->second <= 0) continue;
      std::printf("append/floor %5s B: %8.0f ns / %8.0f ns = %.3fx\n", size, a->second, f->second,
                  a->second / f->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
