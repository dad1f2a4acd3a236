// Message-level costs of the C interface, side by side in one run with SQLite (WAL,
// synchronous=NORMAL) and Redis Streams doing the same work and with the floor of one append;
// ends with the goals of these calls and their allocations. Several processes at once:
// messages_procs_bench; the parts of one call: message_parts_bench.
//
// Most benchmarks also report allocs/op and B/op (calls of malloc, calloc and realloc and the
// bytes asked for, counted by the meter) and heap+ (bytes still allocated after the run, the whole
// run), so that the runs at 200, 2000 and 20000 bytes show allocation growing only with the
// message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "alloc_meter.h"
#include "bench_report.h"
#include "message_fixtures.h"
#include "msg/stream.h"
#include "quorlane.h"

namespace {

using namespace qrl::bench;
using Clock = std::chrono::steady_clock;

// ---- Appends ---------------------------------------------------------------------------------

void BM_AppendJson(benchmark::State& state) {
  // Pool and data are fetched before the meter starts, so whatever the fixtures allocate on first
  // use stays out of the per-call figures.
  qrln_pool* pool = append_pool();
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  if (pool == nullptr) return state.SkipWithError("no pool");
  AllocMeter meter;
  for (auto _ : state) {
    // Zeroed for each call and freed in the same pass: the time includes releasing the returned
    // text, and heap+ does not grow with the number of passes.
    qrln_buf out{};
    if (qrln_pool_append_json(pool, bytes_of(data), data.size(), kTags, kTagCount,
                              QRLN_DURABILITY_FAST, &out, nullptr) != 0) {
      return state.SkipWithError("append failed");
    }
    qrln_buf_free(&out);
  }
  meter.report(state);
}

void BM_AppendLite3(benchmark::State& state) {
  qrln_pool* pool = append_pool();
  const std::vector<uint8_t>& doc = lite3_of(static_cast<size_t>(state.range(0)));
  // An empty document means the fixture could not be made, and is treated like a missing pool.
  if (pool == nullptr || doc.empty()) return state.SkipWithError("no pool");
  AllocMeter meter;
  for (auto _ : state) {
    uint64_t seq = 0;
    if (qrln_pool_append_lite3(pool, doc.data(), doc.size(), QRLN_DURABILITY_FAST, &seq, nullptr) !=
        0) {
      return state.SkipWithError("append failed");
    }
    benchmark::DoNotOptimize(seq);
  }
  meter.report(state);
}

// Appends the same documents as BM_AppendLite3, so the gap between the two rows is what the pool
// does beyond the floor.
void BM_AppendFloor(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  const std::vector<uint8_t>& doc = lite3_of(static_cast<size_t>(state.range(0)));
  AllocMeter meter;
  for (auto _ : state) {
    if (!floor.append(doc.data(), doc.size())) return state.SkipWithError("floor failed");
  }
  meter.report(state);
}

void BM_AppendFloorJson(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  AllocMeter meter;
  for (auto _ : state) {
    // Receives the JSON text rather than a ready document, so the message work is done inside the
    // timed call, and the result can be set against append_json.
    if (!json_append_on_floor(floor, data)) return state.SkipWithError("floor failed");
  }
  meter.report(state);
}

void BM_SqliteInsert(benchmark::State& state) {
  // The library may call this function several times while it looks for a suitable iteration
  // count. The static keeps one database open across those calls, so opening it is not repeated
  // and the rows pile up in one file.
  static std::unique_ptr<Db> d = open_db(env().dir + "/insert.sqlite");
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  if (!d) return state.SkipWithError("no database");
  AllocMeter meter;
  for (auto _ : state) {
    if (!db_insert(*d, data)) return state.SkipWithError("insert failed");
  }
  meter.report(state);
}

// Redis Streams: one XADD of the same message at a time over the unix socket.
void BM_RedisXadd(benchmark::State& state) {
#if QRLN_BENCH_REDIS
  // Connects only when the server is running, so a machine without it gets a skipped row instead
  // of a failed program.
  redisContext* c = env().redis.running() ? env().redis.connect() : nullptr;
  if (c == nullptr) return state.SkipWithError("skipped: no redis-server");
  const std::string tags = kTagsJson;
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!qrl::bench::redis_xadd(c, tags, data)) {
      // The connection is a raw pointer owned by this function, so it has to be closed on this
      // exit as well as after the loop.
      redisFree(c);
      return state.SkipWithError("XADD failed");
    }
  }
  redisFree(c);
#else
  state.SkipWithError("skipped: built without hiredis");
#endif
}

// ---- Reads -----------------------------------------------------------------------------------

void BM_GetJson(benchmark::State& state) {
  qrln_pool* pool = read_pool(static_cast<size_t>(state.range(0)));
  if (pool == nullptr) return state.SkipWithError("no pool");
  uint64_t seq = 0;
  AllocMeter meter;
  for (auto _ : state) {
    // Cycles through 1 to kReadCount: 0 gives 1, and the last number wraps to 1. The reads thus
    // spread over the whole pool instead of repeating one message.
    seq = seq % kReadCount + 1;
    qrln_buf out{};
    if (qrln_pool_get_json(pool, seq, &out, nullptr) != 0) return state.SkipWithError("get failed");
    qrln_buf_free(&out);
  }
  meter.report(state);
}

void BM_GetLite3(benchmark::State& state) {
  qrln_pool* pool = read_pool(static_cast<size_t>(state.range(0)));
  if (pool == nullptr) return state.SkipWithError("no pool");
  uint64_t seq = 0;
  AllocMeter meter;
  for (auto _ : state) {
    seq = seq % kReadCount + 1;
    qrln_lite3_frame frame{};
    if (qrln_pool_get_lite3(pool, seq, &frame, nullptr) != 0) {
      return state.SkipWithError("get failed");
    }
    qrln_lite3_frame_free(&frame);
  }
  meter.report(state);
}

void BM_SqliteSelect(benchmark::State& state) {
  Db* d = read_db(static_cast<size_t>(state.range(0)));
  if (d == nullptr) return state.SkipWithError("no database");
  int64_t seq = 0;
  AllocMeter meter;
  for (auto _ : state) {
    // kReadCount is cast so that the arithmetic stays in the signed type that SQLite binds.
    seq = seq % static_cast<int64_t>(kReadCount) + 1;
    sqlite3_bind_int64(d->select, 1, seq);
    if (sqlite3_step(d->select) != SQLITE_ROW) return state.SkipWithError("select failed");
    benchmark::DoNotOptimize(sqlite3_column_int64(d->select, 0));
    // Copies the row out and frees it, as the get calls also return memory that the caller has to
    // free; without this the SQLite side would skip that work.
    std::free(copy_row(d->select, 1));
    // Needed before the next pass: SQLite refuses to bind to a statement that has been stepped and
    // not reset.
    sqlite3_reset(d->select);
  }
  meter.report(state);
}

// Every message of the pool, oldest first, through streams that end at the last one (has_max),
// so that no call waits; opening the next stream is not timed.
template <class Next>
void stream_all(benchmark::State& state, Next next) {
  // Drives both stream benchmarks. next returns 1 for a message and 0 at the end of the stream,
  // and anything else counts as a failure.
  qrln_pool* pool = read_pool(static_cast<size_t>(state.range(0)));
  if (pool == nullptr) return state.SkipWithError("no pool");
  auto open = [pool] {
    qrln_stream* s = nullptr;
    qrln_stream_open(pool, 0, 0, kReadCount, 1, 0, 0, &s, nullptr);
    return s;
  };
  qrln_stream* stream = open();
  AllocMeter meter;
  for (auto _ : state) {
    int32_t rc = next(stream);
    if (rc == 0) {
      state.PauseTiming();
      qrln_stream_free(stream);
      stream = open();
      state.ResumeTiming();
      // The pass that met the end has not measured a message yet, so it takes the first one of the
      // new stream. A second 0 here is treated as a failure below.
      rc = next(stream);
    }
    if (rc != 1) {
      state.SkipWithError("stream failed");
      // A break rather than a return, because the stream still has to be freed after the loop.
      break;
    }
  }
  meter.report(state);
  qrln_stream_free(stream);
}

void BM_StreamJson(benchmark::State& state) {
  stream_all(state, [](qrln_stream* s) {
    // The zeroing matters because the free below runs on every outcome, also when the stream has
    // ended and no text was handed out.
    qrln_buf out{};
    int32_t rc = qrln_stream_next(s, &out, nullptr);
    qrln_buf_free(&out);
    return rc;
  });
}

void BM_StreamLite3(benchmark::State& state) {
  stream_all(state, [](qrln_stream* s) {
    qrln_lite3_frame frame{};
    int32_t rc = qrln_lite3_stream_next(s, &frame, nullptr);
    qrln_lite3_frame_free(&frame);
    return rc;
  });
}

void BM_SqliteScan(benchmark::State& state) {
  Db* d = read_db();
  if (d == nullptr) return state.SkipWithError("no database");
  AllocMeter meter;
  for (auto _ : state) {
    int rc = sqlite3_step(d->scan);
    // At the end of the table the scan is rewound with the clock stopped, and the step is repeated
    // so that this pass still reads a row.
    if (rc == SQLITE_DONE) {
      state.PauseTiming();
      sqlite3_reset(d->scan);
      state.ResumeTiming();
      rc = sqlite3_step(d->scan);
    }
    if (rc != SQLITE_ROW) return state.SkipWithError("scan failed");
    // Adding the two columns forces both to be read, as a stream step delivers them too.
    benchmark::DoNotOptimize(sqlite3_column_int64(d->scan, 0) + sqlite3_column_int64(d->scan, 1));
    std::free(copy_row(d->scan, 2));
  }
  meter.report(state);
  // The statement outlives this function, and resetting it also ends the read it may hold open in
  // the database.
  sqlite3_reset(d->scan);
}

// ---- Pairs measured in alternating blocks ---------------------------------------------------
// Each iteration times a block of one side, then a block of the other, so that both sides see
// the same load of a shared machine; the ratio of the two sums is the figure to compare.

constexpr int kBlock = 128;

// One operation at a time; ready() runs untimed before each block (to reopen a stream that
// would otherwise end inside it).
struct Side {
  virtual ~Side() = default;
  // Called before the clock starts; false ends the whole pair run. Sides that need no preparation
  // keep this default.
  virtual bool ready() { return true; }
  // Does one operation and returns false on failure, which makes run_pair give up, so no ratio is
  // reported from a block that was cut short.
  virtual bool step() = 0;
};

struct AppendJsonSide : Side {
  qrln_pool* pool = append_pool();
  // A missing pool surfaces here as a failed step, because the member initialiser has no way to
  // report it.
  bool step() override { return pool != nullptr && append_json(pool, data_of(200)); }
};

struct AppendLite3Side : Side {
  qrln_pool* pool = append_pool();
  const std::vector<uint8_t>& doc = lite3_of(200);
  bool step() override {
    uint64_t seq = 0;
    return pool != nullptr &&
           qrln_pool_append_lite3(pool, doc.data(), doc.size(), QRLN_DURABILITY_FAST, &seq, nullptr) == 0;
  }
};

struct InsertSide : Side {
  // Uses a file of its own, apart from the one BM_SqliteInsert fills. It is opened when the side
  // is constructed, before any block is timed.
  std::unique_ptr<Db> d = open_db(env().dir + "/pair-insert.sqlite");
  bool step() override { return d != nullptr && db_insert(*d, data_of(200)); }
};

struct FloorSide : Side {
  const std::vector<uint8_t>& doc = lite3_of(200);
  bool step() override { return floor_file().append(doc.data(), doc.size()); }
};

struct FloorJsonSide : Side {
  bool step() override { return json_append_on_floor(floor_file(), data_of(200)); }
};

struct GetJsonSide : Side {
  qrln_pool* pool = read_pool(200);
  uint64_t seq = 0;
  bool step() override {
    // The position is kept in the object, so a block continues where the previous one stopped
    // instead of reading the same first messages again.
    seq = seq % kReadCount + 1;
    qrln_buf out{};
    if (pool == nullptr || qrln_pool_get_json(pool, seq, &out, nullptr) != 0) return false;
    qrln_buf_free(&out);
    return true;
  }
};

struct GetLite3Side : Side {
  qrln_pool* pool = read_pool(200);
  uint64_t seq = 0;
  bool step() override {
    seq = seq % kReadCount + 1;
    qrln_lite3_frame frame{};
    if (pool == nullptr || qrln_pool_get_lite3(pool, seq, &frame, nullptr) != 0) return false;
    qrln_lite3_frame_free(&frame);
    return true;
  }
};

struct SelectSide : Side {
  Db* d = read_db();
  int64_t seq = 0;
  bool step() override {
    if (d == nullptr) return false;
    seq = seq % static_cast<int64_t>(kReadCount) + 1;
    sqlite3_bind_int64(d->select, 1, seq);
    if (sqlite3_step(d->select) != SQLITE_ROW) return false;
    benchmark::DoNotOptimize(sqlite3_column_int64(d->select, 0));
    std::free(copy_row(d->select, 1));
    // Has to happen in each step, since the next one binds a new number to the same statement.
    sqlite3_reset(d->select);
    return true;
  }
};

// Owns its stream and frees it in the destructor. Sides are passed to run_pair by reference and
// should not be copied, because two copies would free the same stream.
struct StreamSide : Side {
  explicit StreamSide(bool json) : json(json) {}
  ~StreamSide() override { qrln_stream_free(stream); }
  bool ready() override {
    // Reopens unless a whole block is left. With 300 messages, two blocks leave 172 and then 44;
    // as 44 is below 128, a new stream is opened and those 44 go unread. This only works while
    // kReadCount is at least kBlock.
    if (stream != nullptr && left >= kBlock) return true;
    qrln_stream_free(stream);
    // Cleared before the open, so that if the open is not reached or fails, the destructor does
    // not free the old stream a second time.
    stream = nullptr;
    left = kReadCount;
    qrln_pool* pool = read_pool(200);
    return pool != nullptr && qrln_stream_open(pool, 0, 0, kReadCount, 1, 0, 0, &stream, nullptr) == 0;
  }
  bool step() override {
    // Cannot wrap below zero, because ready has ensured at least kBlock messages before the block
    // begins.
    --left;
    if (json) {
      qrln_buf out{};
      if (qrln_stream_next(stream, &out, nullptr) != 1) return false;
      qrln_buf_free(&out);
      return true;
    }
    qrln_lite3_frame frame{};
    if (qrln_lite3_stream_next(stream, &frame, nullptr) != 1) return false;
    qrln_lite3_frame_free(&frame);
    return true;
  }
  // Chooses the call that step makes, so one class serves the text and the lite3 comparison.
  bool json;
  qrln_stream* stream = nullptr;
  uint64_t left = 0;
};

struct ScanSide : Side {
  Db* d = read_db();
  uint64_t left = 0;
  bool ready() override {
    if (d == nullptr) return false;
    // Follows the same rule as StreamSide. left starts at 0, so the first block rewinds the
    // statement wherever an earlier benchmark left it.
    if (left < kBlock) {
      sqlite3_reset(d->scan);
      left = kReadCount;
    }
    return true;
  }
  bool step() override {
    --left;
    if (sqlite3_step(d->scan) != SQLITE_ROW) return false;
    benchmark::DoNotOptimize(sqlite3_column_int64(d->scan, 0) + sqlite3_column_int64(d->scan, 1));
    std::free(copy_row(d->scan, 2));
    return true;
  }
};

// Runs the two sides in turn and keeps a separate time for each. The sides arrive as temporaries
// made by the caller, so opening their pools and databases happens before the first block.
void run_pair(benchmark::State& state, Side&& a, Side&& b) {
  double a_seconds = 0;
  double b_seconds = 0;
  auto block = [](Side& side, double& seconds) {
    // Stays in front of the clock, so reopening a stream or rewinding a scan is not charged to the
    // side.
    if (!side.ready()) return false;
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!side.step()) return false;
    }
    // Reached only when every step of the block succeeded, so the sum holds complete blocks of
    // kBlock operations.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  for (auto _ : state) {
    const double before = a_seconds + b_seconds;
    if (!block(a, a_seconds) || !block(b, b_seconds)) return state.SkipWithError("a side failed");
    // The library sees one time per pass, both blocks together, and uses it to decide how long to
    // run; the times of the two sides are reported only through the counters.
    state.SetIterationTime(a_seconds + b_seconds - before);
  }
  // Each pass does kBlock operations per side. Ten passes make 1280, so a side that took 0.00256 s
  // in total is reported as 2000 ns per operation.
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["a_ns"] = a_seconds * 1e9 / n;
  state.counters["b_ns"] = b_seconds * 1e9 / n;
  // Both sides did the same number of operations, so the ratio of the sums equals the ratio per
  // operation; below 1 means that a is faster.
  state.counters["a/b"] = a_seconds / b_seconds;
}

// ---- Summary ---------------------------------------------------------------------------------

std::vector<Goal> g_goals;  // filled beside each benchmark as it is registered

void print_summary(const SummaryReporter& s) {
  auto ns = [&s](const std::string& k) { return s.ns(k); };
  auto us = [](std::optional<double> v) { return v ? *v / 1000.0 : -1.0; };
  auto line = [](const char* label, double value) { std::printf("  %-48s %9.3f\n", label, value); };

  std::printf("\nPer message (200-byte data, two tags), best run, microseconds (-1: not run):\n");
  // The second column has to match the registered name and size. A row whose benchmark was
  // skipped, such as redis without a server, prints as -1.
  const char* rows[][2] = {
      {"qrln_pool_append_json", "append_json/200"},   {"qrln_pool_append_lite3", "append_lite3/200"},
      {"append floor", "append_floor/200"},
      {"append floor + the message work of a JSON append", "append_floor_json/200"},
      {"sqlite insert", "sqlite_insert/200"},          {"redis XADD", "redis_xadd/200"},
      {"qrln_pool_get_json", "get_json/200"},         {"qrln_pool_get_lite3", "get_lite3/200"},
      {"sqlite select by rowid", "sqlite_select/200"}, {"qrln_stream_next", "stream_json/200"},
      {"qrln_lite3_stream_next", "stream_lite3/200"}, {"sqlite scan in rowid order", "sqlite_scan/200"},
  };
  for (const auto& row : rows) line(row[0], us(ns(row[1])));

  // Time ratios of ours to the peer, measured in the same run. Pairs run in alternating blocks
  // of kBlock; the 20 KB get is a separate run.
  std::printf("\nGoals (time ratio ours / peer, same run, 200-byte message unless said):\n");
  print_goals(s, g_goals);

  std::printf("\nAgainst the floor of one append, in alternating blocks of %d:\n", kBlock);
  // These are the pairs registered without a goal, which print_goals therefore does not cover; a
  // new one has to be added here by name to be printed.
  for (const char* key : {"pair_append_lite3_floor", "pair_append_json_floor", "pair_append_json_floor_json"}) {
    char label[128];
    // snprintf cuts the label to fit the array, so a longer key shortens the text and does not
    // write past the end.
    std::snprintf(label, sizeof label, "%s (%.3f / %.3f us)", key, us(s.counter(key, "a_ns")),
                  us(s.counter(key, "b_ns")));
    print_ratio(label, s.counter(key, "a_ns"), s.counter(key, "b_ns"), "", 0, true);
  }
  std::printf("\nRatios of the separate runs above:\n");
  for (const char* size : {"200", "2000", "20000"}) {
    const std::string label = std::string("get_json / sqlite select, ") + size + " B";
    // Only the 20000-byte row carries a goal; at 200 bytes the goal is set on the alternating pair
    // instead. The text and the number state the same limit and have to change together.
    print_ratio(label.c_str(), ns(std::string("get_json/") + size), ns(std::string("sqlite_select/") + size),
                std::string(size) == "20000" ? "<= 2x" : "", std::string(size) == "20000" ? 2 : 0, true);
  }
  print_ratio("stream_next / sqlite scan, 200 B", ns("stream_json/200"), ns("sqlite_scan/200"), "<= 1x", 1, true);
  print_ratio("append_json / (floor + message work)", ns("append_json/200"),
              ns("append_floor_json/200"), "", 0, false);
  // Here our call is the divisor, unlike in the rows above, so a larger figure is better for
  // append_json.
  print_ratio("sqlite insert / append_json", ns("sqlite_insert/200"), ns("append_json/200"), "", 0,
              false);
  std::printf("\nAllocations per call (malloc calls / bytes asked for; heap+ = left after the run):\n");
  for (const char* op : {"append_json", "append_lite3", "get_json", "get_lite3", "stream_json",
                         "stream_lite3"}) {
    std::printf("  %-13s", op);
    for (size_t size : kSizes) {
      const std::string key = std::string(op) + "/" + std::to_string(size);
      auto calls = s.counter(key, "allocs/op");
      auto bytes = s.counter(key, "B/op");
      auto heap = s.counter(key, "heap+");
      // A size is printed only when its three counters exist, so a filtered run leaves gaps in the
      // row instead of false zeros.
      if (calls && bytes && heap) {
        std::printf(" %5zu: %5.1f / %7.0f B (heap+ %.0f)", size, *calls, *bytes, *heap);
      }
    }
    std::printf("\n");
  }
}

void register_benchmarks() {
  constexpr double kMinTime = 0.1;
  // Adds one run per entry of kSizes, giving names such as "get_json/2000"; the allocation table
  // builds its keys from the same list.
  auto sized = [](benchmark::internal::Benchmark* b) {
    for (size_t size : kSizes) b->Arg(static_cast<int64_t>(size));
    b->MinTime(kMinTime);
  };
  // For peers and floors that are compared at 200 bytes only.
  auto small = [](benchmark::internal::Benchmark* b) { b->Arg(200)->MinTime(kMinTime); };
  sized(benchmark::RegisterBenchmark("append_json", BM_AppendJson));
  sized(benchmark::RegisterBenchmark("append_lite3", BM_AppendLite3));
  sized(benchmark::RegisterBenchmark("append_floor", BM_AppendFloor));
  small(benchmark::RegisterBenchmark("append_floor_json", BM_AppendFloorJson));
  small(benchmark::RegisterBenchmark("sqlite_insert", BM_SqliteInsert));
  small(benchmark::RegisterBenchmark("redis_xadd", BM_RedisXadd));
  sized(benchmark::RegisterBenchmark("get_json", BM_GetJson));
  // This goal names two separate runs, as no pair is measured at 20 KB. It is added here so that
  // the goal stays next to the benchmark it depends on.
  g_goals.push_back({"qrln_pool_get_json, 20 KB, vs sqlite select", "get_json/20000",
                     "sqlite_select/20000", "<= 2x", 2});
  sized(benchmark::RegisterBenchmark("get_lite3", BM_GetLite3));
  sized(benchmark::RegisterBenchmark("sqlite_select", BM_SqliteSelect));
  sized(benchmark::RegisterBenchmark("stream_json", BM_StreamJson));
  sized(benchmark::RegisterBenchmark("stream_lite3", BM_StreamLite3));
  small(benchmark::RegisterBenchmark("sqlite_scan", BM_SqliteScan));
  // A pair with no goal is printed against the floor below.
  const auto pair = [](const char* name, auto body, std::optional<Goal> goal = std::nullopt) {
    // UseManualTime makes the library take the time that run_pair sets on each pass; its own clock
    // would also count the untimed ready calls.
    benchmark::RegisterBenchmark(name, body)->UseManualTime()->MinTime(0.3);
    if (goal) g_goals.push_back(*goal);
  };
  // Goals of pairs give nullptr where the 20 KB goal names its peer, because both times are
  // counters of the one benchmark.
  pair("pair_append_lite3_insert",
       [](benchmark::State& st) { run_pair(st, AppendLite3Side{}, InsertSide{}); },
       Goal{"qrln_pool_append_lite3 vs sqlite insert, 1 process", "pair_append_lite3_insert",
            nullptr, "<= 0.25x", 0.25});
  pair("pair_append_json_insert", [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, InsertSide{}); },
       Goal{"qrln_pool_append_json vs sqlite insert, 1 process", "pair_append_json_insert",
            nullptr, "<= 0.4x", 0.4});
  pair("pair_append_lite3_floor",
       [](benchmark::State& st) { run_pair(st, AppendLite3Side{}, FloorSide{}); });
  pair("pair_append_json_floor", [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, FloorSide{}); });
  // Sets the JSON append against a floor that does the message work too, while the pair above uses
  // the bare floor; the difference between them shows the share of that work.
  pair("pair_append_json_floor_json",
       [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, FloorJsonSide{}); });
  pair("pair_get_json_select", [](benchmark::State& st) { run_pair(st, GetJsonSide{}, SelectSide{}); },
       Goal{"qrln_pool_get_json vs sqlite select by rowid", "pair_get_json_select", nullptr,
            "<= 0.25x", 0.25});
  pair("pair_get_lite3_select", [](benchmark::State& st) { run_pair(st, GetLite3Side{}, SelectSide{}); },
       Goal{"qrln_pool_get_lite3 vs sqlite select", "pair_get_lite3_select", nullptr, "<= 0.10x",
            0.10});
  // The flag selects the text stream here and the lite3 stream in the next pair, both against the
  // same scan.
  pair("pair_stream_json_scan",
       [](benchmark::State& st) { run_pair(st, StreamSide(true), ScanSide{}); },
       Goal{"qrln_stream_next (json) vs sqlite scan per row", "pair_stream_json_scan", nullptr,
            "<= 1x", 1});
  pair("pair_stream_lite3_scan",
       [](benchmark::State& st) { run_pair(st, StreamSide(false), ScanSide{}); },
       Goal{"qrln_lite3_stream_next vs sqlite scan per row", "pair_stream_lite3_scan", nullptr,
            "<= 0.33x", 0.33});
}

}  // namespace

int main(int argc, char** argv) {
  if (!make_fixtures(true)) return 1;
  // Registration fills g_goals, so it has to run before the summary callback prints them.
  const bool ran = run_and_report(argc, argv, register_benchmarks,
                                  [](const SummaryReporter& s) { print_summary(s); });
  // Runs whether or not the benchmarks succeeded, and only after the summary has been printed.
  remove_fixtures();
  return ran ? 0 : 1;
}
