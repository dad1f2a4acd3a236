// Message-level costs of the C interface, side by side in one run with SQLite (WAL,
// synchronous=NORMAL) doing the same work and with the floor of one append; ends with a table
// of ratios against the goals, the peak memory of filling a 256 MiB pool and where the time of
// one JSON append goes.
//
// Most benchmarks also report allocs/op and B/op (calls of malloc, calloc and realloc and the
// bytes asked for, counted by the definitions below) and heap+ (bytes still allocated after the run, the whole
// run), so that the runs at 200, 2000 and 20000 bytes show allocation growing only with the
// message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <semaphore.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_meter.h"
#include "append_floor.h"
#if QRLN_BENCH_REDIS
#include "redis_peer.h"
#endif
#include "sqlite_peer.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message.h"
#include "msg/message_decode.h"
#include "msg/message_json.h"
#include "msg/message_text.h"
#include "msg/stream.h"
#include "msg/timestamp.h"
#include "json/utf8.h"
#include "msg/message_encode.h"
#include "msg/payload_validate.h"
#include "core/notify.h"
#include "core/pool.h"
#include "lite3/bridge.h"
#include "quorlane.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qrl::bench::AllocMeter;

// ---- Fixtures --------------------------------------------------------------------------------

const char* const kTags[] = {"sensor", "north-hall"};
// Must equal the number of entries in kTags: the C calls and the tag loops take it as the length
// of that array and would read past the end if it were larger.
constexpr size_t kTagCount = 2;
// The tags of kTags again as JSON text, the form the SQLite and Redis rows store. Change both
// together, or the peers no longer do the same work.
const char* const kTagsJson = R"(["sensor","north-hall"])";
constexpr size_t kSizes[] = {200, 2000, 20000};
// Also the modulus of the read loops and the maximum given to the streams, so a pool or table
// holding fewer messages makes those benchmarks fail.
constexpr uint64_t kReadCount = 2048;  // messages in every pool and table that is read
constexpr uint64_t kAppendPoolSize = 16u << 20;
constexpr uint64_t kFillPoolSize = 256u << 20;
constexpr int kProcAppends = 2000;  // appends of each process in one multi-process round
constexpr int kProcRounds = 3;      // the best round is reported

// Message data of exactly `size` bytes: a typical small record, then more members, then a note
// that pads it to the byte.
std::string message_data(size_t size) {
  // The fixed head is 153 bytes. With the 8 bytes that open the note and the 2 that close it, the
  // smallest size that works is 163; below that the padding length computed further down would
  // wrap around as an unsigned number.
  std::string s =
      R"({"count":184467,"labels":{"rack":"r12","zone":"a3"},"ok":true,"reading":21.375,)"
      R"("samples":[21.25,21.5,21.375,-0.5],"sensor":"temp-07","site":"north-hall",)";
  // One member takes 53 to 55 bytes at the sizes used here, so stopping 100 bytes short leaves
  // room for the note. At 200 the loop body does not run, since 153 + 100 is already more than
  // 200.
  for (int i = 0; s.size() + 100 < size; ++i) {
    char item[96];
    std::snprintf(item, sizeof item, R"("m%05d":{"id":%d,"ok":%s,"v":%d.25,"unit":"kPa"},)", i,
                  1000 + i, i % 2 ? "true" : "false", i % 97);
    s += item;
  }
  s += R"("note":")";
  // The 2 is for the closing quote and brace. For size 200 the text stands at 161 bytes here, so
  // 37 bytes of padding are added, which makes 198, and the last two bring it to 200.
  s.append(size - s.size() - 2, 'x');
  s += R"("})";
  return s;
}

const std::string& data_of(size_t size) {
  // A map keeps its elements in place when others are inserted, so the references handed out stay
  // valid while data of other sizes is added. Benchmarks hold such references through their loops.
  static std::map<size_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, message_data(size)).first;
  return it->second;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// State shared by the fixtures, the benchmarks and the clean-up in main. Forked children start
// with a copy of it, while the process that fills the large pool is a new program and sets up its
// own.
struct Env {
  std::string dir;
  qrln_client* client = nullptr;
  std::vector<std::string> semaphores;  // posted by appends; removed at the end
#if QRLN_BENCH_REDIS
  qrl::bench::RedisServer redis;  // running when the Redis rows can be measured
#endif
};

Env& env() {
  static Env e;
  return e;
}

// Takes over the error: the message is printed first because it belongs to err, which is freed
// here and must not be used by the caller afterwards.
void print_error(const char* what, qrln_error* err) {
  std::fprintf(stderr, "%s: %s\n", what, err && err->message ? err->message : "(no message)");
  qrln_error_free(err);
}

std::string pool_path(const std::string& name) { return env().dir + "/" + name + ".quorlane"; }

// A new pool file in the temporary directory.
qrln_pool* create_pool(const std::string& name, uint64_t size) {
  // The path is the pool's identity in this program: the forked children, the engine's second open
  // and the notification benchmark rebuild it with pool_path from the same name instead of being
  // handed a pool.
  const std::string path = pool_path(name);
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  if (qrln_pool_create(env().client, path.c_str(), size, &pool, &err) != 0) {
    print_error("qrln_pool_create", err);
    return nullptr;
  }
  // Recorded only after the pool exists. A named POSIX semaphore outlives the processes that use
  // it, so without this list the names would stay on the system after the run.
  env().semaphores.push_back(qrl::semaphore_name_for_path(path).data());
  return pool;
}

// The append used for filling fixtures and by the sides and children that append JSON. The
// returned message text is dropped at once, so a long fill does not pile up buffers.
bool append_json(qrln_pool* pool, const std::string& data) {
  qrln_buf out{};
  qrln_error* err = nullptr;
  if (qrln_pool_append_json(pool, bytes_of(data), data.size(), kTags, kTagCount,
                            QRLN_DURABILITY_FAST, &out, &err) != 0) {
    print_error("qrln_pool_append_json", err);
    return false;
  }
  qrln_buf_free(&out);
  return true;
}

// Appends until message 1 has been evicted, so that every page of the ring is resident and
// every further append also evicts, as in a pool that has been in use.
bool fill_until_wrapped(qrln_pool* pool, const std::string& data) {
  // Expects a new pool, in which the first append became message 1; on a pool that has already
  // wrapped it would stop at the first check.
  for (uint64_t n = 1;; ++n) {
    if (!append_json(pool, data)) return false;
    // Looking at message 1 after 256 appends at a time keeps the check cheap; the price is up to
    // 255 appends more than needed. A failing get is taken as the sign that the message has gone.
    if (n % 256 == 0) {
      qrln_lite3_frame frame{};
      if (qrln_pool_get_lite3(pool, 1, &frame, nullptr) != 0) return true;
      qrln_lite3_frame_free(&frame);
    }
  }
}

// The stored document of a message with this data and the two tags.
const std::vector<uint8_t>& lite3_of(size_t size) {
  // The document is obtained by letting the library make it: one JSON append to a small pool of
  // its own, then a read of message 1. The floor and the lite3 appends therefore write the same
  // payload that a JSON append stores.
  static std::map<size_t, std::vector<uint8_t>> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> bytes;
  if (qrln_pool* pool = create_pool("encode-" + std::to_string(size), 4u << 20)) {
    qrln_lite3_frame frame{};
    if (append_json(pool, data_of(size)) && qrln_pool_get_lite3(pool, 1, &frame, nullptr) == 0) {
      // The payload is copied out before the frame is freed, since the cached vector has to
      // outlive both the frame and the pool.
      bytes.assign(frame.payload, frame.payload + frame.payload_len);
      qrln_lite3_frame_free(&frame);
    }
    qrln_pool_free(pool);
  }
  // After a failure an empty vector is cached, so the attempt is not repeated; callers that need a
  // real document test for empty.
  return cache.emplace(size, std::move(bytes)).first->second;
}

// One pool shared by the append benchmarks, the append sides of the pairs and the library's
// notification part. It is wrapped with 200-byte messages once, on first use, and a failure is
// remembered as null for the rest of the run.
qrln_pool* append_pool() {
  static qrln_pool* pool = [] {
    qrln_pool* p = create_pool("append", kAppendPoolSize);
    if (p != nullptr && !fill_until_wrapped(p, data_of(200))) p = nullptr;
    return p;
  }();
  return pool;
}

// Holds kReadCount messages of `size` bytes, all in the ring and the index.
qrln_pool* read_pool(size_t size) {
  static std::map<size_t, qrln_pool*> pools;
  auto it = pools.find(size);
  if (it != pools.end()) return it->second;
  // The ring must hold all the messages at once, or the first ones would be evicted and their gets
  // fail. A document of 420 bytes, for instance, gives 2048 * 500 * 5 / 4 = 1,280,000 bytes, plus
  // 2 MiB, so 3,377,152 in all.
  const uint64_t bytes = kReadCount * (lite3_of(size).size() + 80) * 5 / 4 + (2u << 20);
  qrln_pool* pool = create_pool("read-" + std::to_string(size), bytes);
  for (uint64_t i = 0; pool != nullptr && i < kReadCount; ++i) {
    // Setting pool to null also ends the loop, through its condition.
    if (!append_json(pool, data_of(size))) pool = nullptr;
  }
  // A null is stored too, so that later benchmarks report the missing pool at once instead of
  // filling it again.
  pools[size] = pool;
  return pool;
}

// ---- SQLite ----------------------------------------------------------------------------------

using qrl::bench::Db;
using qrl::bench::copy_row;
using qrl::bench::open_db;

bool db_insert(Db& d, const std::string& data) { return qrl::bench::db_insert(d, kTagsJson, data); }

// One database per message size, made on first use.
Db* read_db(size_t size = 200) {
  static std::map<size_t, std::unique_ptr<Db>> dbs;
  // A reference into the map, so that filling d in below also fills the cache. A failed insert
  // resets it, which ends the loop and leaves the entry null.
  std::unique_ptr<Db>& d = dbs[size];
  if (!d) {
    d = open_db(env().dir + "/read" + std::to_string(size) + ".sqlite");
    for (uint64_t i = 0; d && i < kReadCount; ++i) {
      if (!db_insert(*d, data_of(size))) d.reset();
    }
  }
  return d.get();
}

// ---- Appends ---------------------------------------------------------------------------------

void BM_AppendJson(benchmark::State& state) {
  // The fixtures are fetched before the meter is made and the loop starts, because their first use
  // builds them: here that means filling a whole pool until it wraps.
  qrln_pool* pool = append_pool();
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  if (pool == nullptr) return state.SkipWithError("no pool");
  AllocMeter meter;
  for (auto _ : state) {
    qrln_buf out{};
    if (qrln_pool_append_json(pool, bytes_of(data), data.size(), kTags, kTagCount,
                              QRLN_DURABILITY_FAST, &out, nullptr) != 0) {
      return state.SkipWithError("append failed");
    }
    // Freed inside the timed loop, since a caller pays for that as well and since the heap would
    // otherwise grow with the number of iterations.
    qrln_buf_free(&out);
  }
  meter.report(state);
}

void BM_AppendLite3(benchmark::State& state) {
  qrln_pool* pool = append_pool();
  const std::vector<uint8_t>& doc = lite3_of(static_cast<size_t>(state.range(0)));
  if (pool == nullptr || doc.empty()) return state.SkipWithError("no pool");
  AllocMeter meter;
  for (auto _ : state) {
    // The only result is the sequence number. No message text is made, which is one reason why
    // this path costs less than the JSON one.
    uint64_t seq = 0;
    if (qrln_pool_append_lite3(pool, doc.data(), doc.size(), QRLN_DURABILITY_FAST, &seq, nullptr) !=
        0) {
      return state.SkipWithError("append failed");
    }
    benchmark::DoNotOptimize(seq);
  }
  meter.report(state);
}

// What a JSON append adds to the floor, done here with the library's own parts: the floor plus
// the message work, with none of the pool's bookkeeping.
bool json_append_on_floor(qrl::bench::AppendFloor& floor, const std::string& data) {
  // Bad UTF-8 shows as a valid prefix shorter than the text. The steps from here on follow the
  // order in which the summary lists the parts of an append.
  if (qrl::utf8_valid_prefix(data) != data.size()) return false;
  auto value = qrl::read_json(data);
  if (!value.ok()) return false;
  std::vector<std::string> tags(kTags, kTags + kTagCount);
  auto ts = qrl::now_ns();
  if (!ts.ok()) return false;
  // Has to run before the message is built below, because the tags and the parsed value are moved
  // into it there and would be empty afterwards.
  auto doc = qrl::encode_message(tags, *value);
  if (!doc.ok() || !floor.append(doc->data(), doc->size())) return false;
  auto time = qrl::format_ts(*ts);
  if (!time.ok()) return false;
  // The sequence number is fixed at 1, since the floor hands out none; the text is therefore a few
  // digits shorter than that of a late message in a real pool.
  qrl::Message message{1, std::move(time).value(), qrl::Meta{std::move(tags)},
                            std::move(value).value()};
  std::string text;
  text.reserve(128);
  qrl::write_message_json(message, text);
  // The text is copied into a block of its exact size, the form in which the C interface returns
  // it, so that this cost is counted on both sides.
  void* out = std::malloc(text.size());
  std::memcpy(out, text.data(), text.size());
  benchmark::DoNotOptimize(out);
  std::free(out);
  return true;
}

qrl::bench::AppendFloor& floor_file() {
  static qrl::bench::AppendFloor floor;
  // A static, so that the file is created once, on the first call; the later calls only return the
  // same object.
  static bool made = floor.create(env().dir + "/floor", kAppendPoolSize);
  (void)made;
  return floor;
}

void BM_AppendFloor(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  // The document comes ready made, so what is timed is the append to the file alone, with no
  // parsing or encoding.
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
    if (!json_append_on_floor(floor, data)) return state.SkipWithError("floor failed");
  }
  meter.report(state);
}

void BM_SqliteInsert(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while it looks for
  // an iteration count; the database is opened once and its table goes on growing through those
  // calls.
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
  // The connection belongs to this call, so it has to be freed on the error path as well as at the
  // end.
  redisContext* c = env().redis.running() ? env().redis.connect() : nullptr;
  if (c == nullptr) return state.SkipWithError("skipped: no redis-server");
  const std::string tags = kTagsJson;
  const std::string& data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!qrl::bench::redis_xadd(c, tags, data)) {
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
    // Walks 1 to 2048 and starts over: 0 gives 1, 2047 gives 2048, and 2048 % 2048 + 1 is 1 again.
    // Sequence numbers start at 1, so 0 is used only as the state before the first step.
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
    // The same walk as in the gets of the pool, as a signed number because SQLite binds signed
    // 64-bit integers.
    seq = seq % static_cast<int64_t>(kReadCount) + 1;
    sqlite3_bind_int64(d->select, 1, seq);
    if (sqlite3_step(d->select) != SQLITE_ROW) return state.SkipWithError("select failed");
    benchmark::DoNotOptimize(sqlite3_column_int64(d->select, 0));
    // copy_row returns a block from the C heap, so the row is copied and freed just as a get of
    // the pool hands out a copy.
    std::free(copy_row(d->select, 1));
    // Needed before the next bind: SQLite refuses to bind parameters of a statement that has been
    // stepped and not yet reset.
    sqlite3_reset(d->select);
  }
  meter.report(state);
}

// Every message of the pool, oldest first, through streams that end at the last one (has_max),
// so that no call waits; opening the next stream is not timed.
template <class Next>
void stream_all(benchmark::State& state, Next next) {
  // The pool is filled here, outside the timing. The stream's limit equals the number of messages
  // in it, so one stream delivers 2048 messages and then reports its end.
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
    // A result of 1 is a message and 0 is the end of the stream; anything else counts as an error.
    if (rc == 0) {
      state.PauseTiming();
      qrln_stream_free(stream);
      stream = open();
      state.ResumeTiming();
      // The iteration still has to time one message, so the new stream is read at once. A second 0
      // falls through to the check below and stops the run, which keeps an empty stream from being
      // reopened without end.
      rc = next(stream);
    }
    if (rc != 1) {
      state.SkipWithError("stream failed");
      // Leaves the loop instead of returning, unlike the benchmarks that hold nothing, so that the
      // stream is still freed below.
      break;
    }
  }
  meter.report(state);
  qrln_stream_free(stream);
}

void BM_StreamJson(benchmark::State& state) {
  stream_all(state, [](qrln_stream* s) {
    // Starts zeroed because it is freed whatever the call returned, including the end of the
    // stream, when no message was handed out.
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
    // The statement keeps its place between iterations, so one step is one row, the counterpart of
    // one call on a stream.
    int rc = sqlite3_step(d->scan);
    if (rc == SQLITE_DONE) {
      state.PauseTiming();
      sqlite3_reset(d->scan);
      state.ResumeTiming();
      // After SQLITE_DONE the reset puts the statement back at the first row. If this step still
      // gives no row, the table is empty and the run stops below.
      rc = sqlite3_step(d->scan);
    }
    if (rc != SQLITE_ROW) return state.SkipWithError("scan failed");
    // Both columns are read so that the scan pays for fetching them; adding them up gives one
    // value to keep alive.
    benchmark::DoNotOptimize(sqlite3_column_int64(d->scan, 0) + sqlite3_column_int64(d->scan, 1));
    std::free(copy_row(d->scan, 2));
  }
  meter.report(state);
  // The statement is cached with its database and used again by later runs. Without the reset the
  // next run would begin in the middle of the table, and the read transaction would stay open
  // until then.
  sqlite3_reset(d->scan);
}

// ---- Pairs measured in alternating blocks ---------------------------------------------------
// Each iteration times a block of one side, then a block of the other, so that both sides see
// the same load of a shared machine; the ratio of the two sums is the figure to compare.

constexpr int kBlock = 128;

// One operation at a time; ready() runs untimed before each block (to reopen a stream that
// would otherwise end inside it).
struct Side {
  // run_pair sees the sides only through this base. They are built as temporaries in the
  // benchmark's call, so their members, which fetch or open the fixtures, are ready before the
  // first block is timed.
  virtual ~Side() = default;
  // A false from ready or step ends the whole pair with an error. The sides with nothing to reopen
  // keep this default.
  virtual bool ready() { return true; }
  virtual bool step() = 0;
};

struct AppendJsonSide : Side {
  qrln_pool* pool = append_pool();
  bool step() override { return pool != nullptr && append_json(pool, data_of(200)); }
};

struct AppendLite3Side : Side {
  // The same pool as the JSON side, so both pairs append to a ring that has already wrapped.
  qrln_pool* pool = append_pool();
  const std::vector<uint8_t>& doc = lite3_of(200);
  bool step() override {
    uint64_t seq = 0;
    return pool != nullptr &&
           qrln_pool_append_lite3(pool, doc.data(), doc.size(), QRLN_DURABILITY_FAST, &seq, nullptr) == 0;
  }
};

struct InsertSide : Side {
  // A database of its own, apart from the one of the plain insert benchmark, so that rows added
  // there do not change the size of this table.
  std::unique_ptr<Db> d = open_db(env().dir + "/pair-insert.sqlite");
  bool step() override { return d != nullptr && db_insert(*d, data_of(200)); }
};

struct FloorSide : Side {
  const std::vector<uint8_t>& doc = lite3_of(200);
  bool step() override { return floor_file().append(doc.data(), doc.size()); }
};

struct FloorJsonSide : Side {
  // Uses the floor file that the other floor benchmarks use, with the whole message work around
  // the append.
  bool step() override { return json_append_on_floor(floor_file(), data_of(200)); }
};

struct GetJsonSide : Side {
  qrln_pool* pool = read_pool(200);
  uint64_t seq = 0;
  bool step() override {
    // The position is a member, so the walk goes on from one block to the next instead of reading
    // the same first 128 messages.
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
    // As in the plain select benchmark, the statement must be reset before the next step can bind
    // a new number.
    sqlite3_reset(d->select);
    return true;
  }
};

struct StreamSide : Side {
  explicit StreamSide(bool json) : json(json) {}
  // Frees the stream that is open when the pair ends; the ones used up before it were freed in
  // ready.
  ~StreamSide() override { qrln_stream_free(stream); }
  bool ready() override {
    // A new stream is good for 2048 / 128 = 16 blocks. After the 16th, left is 0 and the next call
    // reopens, so the end of a stream is not met inside a timed block.
    if (stream != nullptr && left >= kBlock) return true;
    qrln_stream_free(stream);
    // Cleared before the new open, because a missing pool or a failed open returns with this
    // value, and the destructor would otherwise free the old stream a second time.
    stream = nullptr;
    left = kReadCount;
    qrln_pool* pool = read_pool(200);
    return pool != nullptr && qrln_stream_open(pool, 0, 0, kReadCount, 1, 0, 0, &stream, nullptr) == 0;
  }
  bool step() override {
    // Counts messages asked for. It cannot drop below zero as long as ready is called before each
    // block of kBlock steps.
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
  bool json;
  qrln_stream* stream = nullptr;
  uint64_t left = 0;
};

struct ScanSide : Side {
  Db* d = read_db();
  // Zero at the start makes the first ready call rewind the statement, which may have been left
  // anywhere by an earlier user of the same database.
  uint64_t left = 0;
  bool ready() override {
    if (d == nullptr) return false;
    // The rows are counted instead of waiting for SQLITE_DONE. 2048 rows are exactly 16 blocks, so
    // the rewind falls between blocks, where it is not timed, as with the streams.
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

// a is the side whose cost is judged and b the one it is compared with; the summary divides them
// in that order, so swapping the arguments at registration would turn a goal upside down.
void run_pair(benchmark::State& state, Side&& a, Side&& b) {
  double a_seconds = 0;
  double b_seconds = 0;
  auto block = [](Side& side, double& seconds) {
    // Runs before the clock is read, so reopening a stream or rewinding a scan is left out of the
    // figures.
    if (!side.ready()) return false;
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!side.step()) return false;
    }
    // Added only when all 128 steps succeeded, so a sum does not contain part of a block.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  for (auto _ : state) {
    const double before = a_seconds + b_seconds;
    // Because of the short circuit b is not run once a has failed, and the counters below are then
    // not set.
    if (!block(a, a_seconds) || !block(b, b_seconds)) return state.SkipWithError("a side failed");
    // The library is given only what this iteration added to both sums, that is the two blocks
    // without the untimed preparation between them.
    state.SetIterationTime(a_seconds + b_seconds - before);
  }
  // Each iteration makes kBlock operations on each side. With 10 iterations that is 1280, so a
  // side that took 0.00128 s is reported at 1000 ns per operation.
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["a_ns"] = a_seconds * 1e9 / n;
  state.counters["b_ns"] = b_seconds * 1e9 / n;
  state.counters["a/b"] = a_seconds / b_seconds;
}

// ---- Several processes -----------------------------------------------------------------------

struct ProcFigures {
  // The default makes an empty ProcFigures the failure value, which is what the error paths return
  // and the callers test for.
  double seconds = -1;  // negative when a child failed
  long minor_faults = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

// What the waited-for children have used so far.
ProcFigures children_usage() {
  // The system adds a child to these totals once it has ended and been waited for, so the reading
  // after a round has to come after the last waitpid.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  // The wall time is not known here, so seconds is 0, meaning no failure; the other three are
  // running totals of which run_round takes differences.
  return {0, usage.ru_minflt, sec(usage.ru_utime), sec(usage.ru_stime)};
}

// Forks `procs` children that each set up (untimed), wait for a common start and then make
// kProcAppends appends; measures the wall time from the start until the last child exits, and
// the page faults of the children (setup included).
template <class Setup>
ProcFigures run_round(int procs, Setup& setup) {
  // ready carries one byte from each prepared child to the parent; go carries no data, and closing
  // its last write end is the starting signal.
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  const ProcFigures before = children_usage();
  // Empties the stdio buffers first, so that no child carries a copy of output still waiting to be
  // written.
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Runs in the child, after the fork, so that clients, connections and mappings are the
      // child's own and not shared with its siblings.
      auto work = setup();  // returns a callable making one append, or nothing on failure
      char c = 'r';
      if (!work || ::write(ready[1], &c, 1) != 1) ::_exit(2);
      // Blocks until no process holds the write end of go any longer, then returns 0. Every child
      // therefore has to close its own copy above, or the others would wait for ever.
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // the parent closes its end to start all
      for (int i = 0; i < kProcAppends; ++i) {
        // Children leave through _exit, which skips the destructors of static objects and the exit
        // handlers copied from the parent; those would clean up things the parent still uses.
        if (!(*work)()) ::_exit(1);
      }
      ::_exit(0);
    }
    // A failed fork gives -1 and is not recorded; the comparison of the child count with procs
    // below turns it into a failed round.
    if (pid > 0) children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  int arrived = 0;
  while (arrived < procs && ::read(ready[0], &c, 1) == 1) ++arrived;
  // Read before the closing of go sets the children off, so the time includes waking them.
  const auto start = Clock::now();
  ::close(go[1]);
  // The children are waited for even if this is already false, so that none is left behind as a
  // zombie and the usage totals are complete.
  bool ok = arrived == procs && static_cast<int>(children.size()) == procs;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, hence the test for a normal exit before the
    // code is looked at.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(ready[0]);
  if (!ok) return {};
  // The totals include the children of earlier rounds and benchmarks, so only the difference from
  // the reading at the start belongs to this round.
  const ProcFigures after = children_usage();
  return {seconds, after.minor_faults - before.minor_faults, after.user_seconds - before.user_seconds,
          after.system_seconds - before.system_seconds};
}

// The fastest of kProcRounds rounds: single rounds on a shared machine vary a lot.
template <class Setup>
ProcFigures run_processes(int procs, Setup setup) {
  ProcFigures best;
  for (int round = 0; round < kProcRounds; ++round) {
    ProcFigures f = run_round(procs, setup);
    // One failed round spoils the whole measurement: its negative seconds are passed on and the
    // earlier rounds are dropped.
    if (f.seconds < 0) return f;
    // The first round is taken because best starts out negative. Faults and CPU times come along
    // from the same round, so the figures belong together.
    if (best.seconds < 0 || f.seconds < best.seconds) best = f;
  }
  return best;
}

void report_processes(benchmark::State& state, ProcFigures figures, int procs) {
  if (figures.seconds < 0) return state.SkipWithError("a child failed");
  state.SetIterationTime(figures.seconds);
  const double messages = static_cast<double>(procs) * kProcAppends;
  // Four processes make 4 * 2000 = 8000 messages; a round of 0.04 s is then 5000 ns per message.
  // This is wall time shared by the processes, while the CPU figures below add up all the children
  // and can be larger.
  state.counters["ns/msg"] = figures.seconds * 1e9 / messages;
  state.counters["faults/msg"] = static_cast<double>(figures.minor_faults) / messages;
  state.counters["user_ns/msg"] = figures.user_seconds * 1e9 / messages;
  state.counters["sys_ns/msg"] = figures.system_seconds * 1e9 / messages;
}

void BM_ProcsAppendJson(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string name = "procs-" + std::to_string(procs);
  qrln_pool* pool = create_pool(name, 64u << 20);
  // Wrapping the pool in the parent puts the eviction of old messages into the measured appends
  // from the first one on, as in the benchmark with one process.
  if (pool == nullptr || !fill_until_wrapped(pool, data_of(200))) {
    return state.SkipWithError("no pool");
  }
  const std::string path = pool_path(name);
  for (auto _ : state) {
    // The lambda runs in each child of each round. Capturing path by reference works because
    // run_processes returns before path goes away and a forked child has its own copy of the
    // memory.
    ProcFigures figures = run_processes(procs, [&path] {
      struct Appender {
        qrln_client* client = nullptr;
        qrln_pool* pool = nullptr;
        bool operator()() const { return append_json(pool, data_of(200)); }
      };
      std::optional<Appender> a(Appender{});
      // Each child makes its own client and opens the pool by path, as an unrelated program would.
      // An empty optional tells run_round that this failed.
      if (qrln_client_new(env().dir.c_str(), &a->client, nullptr) != 0 ||
          qrln_pool_open(a->client, path.c_str(), &a->pool, nullptr) != 0) {
        a.reset();
      }
      return a;
    });
    report_processes(state, figures, procs);
  }
  qrln_pool_free(pool);
}

void BM_ProcsSqliteInsert(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string path = env().dir + "/procs-" + std::to_string(procs) + ".sqlite";
  // The result is dropped, so this connection is closed before the first fork; SQLite connections
  // must not be carried into a child process.
  open_db(path);  // creates the table once, before the children race for it
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [&path] {
      struct Inserter {
        std::shared_ptr<Db> db;
        bool operator()() const { return db_insert(*db, data_of(200)); }
      };
      // Opened in the child, so that the processes meet only through the locks on the database
      // file.
      std::optional<Inserter> i(Inserter{open_db(path)});
      if (!i->db) i.reset();
      return i;
    });
    report_processes(state, figures, procs);
  }
}

// Redis Streams with one client in each process, all appending to one stream.
void BM_ProcsRedisXadd(benchmark::State& state) {
#if QRLN_BENCH_REDIS
  const int procs = static_cast<int>(state.range(0));
  if (!env().redis.running()) return state.SkipWithError("skipped: no redis-server");
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [] {
      struct Client {
        std::shared_ptr<redisContext> c;
        bool operator()() const { return qrl::bench::redis_xadd(c.get(), kTagsJson, data_of(200)); }
      };
      // The deleter tests for null because shared_ptr calls a custom deleter even when it was
      // given a null pointer, as happens when the connection fails.
      std::optional<Client> cl(Client{std::shared_ptr<redisContext>(env().redis.connect(), [](redisContext* c) {
        if (c != nullptr) redisFree(c);
      })});
      if (!cl->c) cl.reset();
      return cl;
    });
    report_processes(state, figures, procs);
  }
#else
  state.SkipWithError("skipped: built without hiredis");
#endif
}

// The floor of one append from several processes on one file: the lock, now contended.
void BM_ProcsFloor(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string path = env().dir + "/procs-floor-" + std::to_string(procs);
  qrl::bench::AppendFloor owner;  // removes the semaphore at the end
  // The file is made once by the parent; the children open it by path, so they all contend for the
  // same lock.
  if (!owner.create(path, 64u << 20)) return state.SkipWithError("no floor file");
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [&path] {
      struct Floor {
        std::shared_ptr<qrl::bench::AppendFloor> f;
        bool operator()() const { return f->append(lite3_of(200).data(), lite3_of(200).size()); }
      };
      std::optional<Floor> f(Floor{std::make_shared<qrl::bench::AppendFloor>()});
      if (!f->f->open(path)) f.reset();
      return f;
    });
    report_processes(state, figures, procs);
  }
}

// The same with the message work of a JSON append done outside the lock, as the library does.
void BM_ProcsFloorJson(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string path = env().dir + "/procs-floor-json-" + std::to_string(procs);
  qrl::bench::AppendFloor owner;
  if (!owner.create(path, 64u << 20)) return state.SkipWithError("no floor file");
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [&path] {
      struct Floor {
        std::shared_ptr<qrl::bench::AppendFloor> f;
        bool operator()() const { return json_append_on_floor(*f, data_of(200)); }
      };
      // A separate object for each child, opened after the fork, so that the file and its lock are
      // reached through the child's own handle.
      std::optional<Floor> f(Floor{std::make_shared<qrl::bench::AppendFloor>()});
      if (!f->f->open(path)) f.reset();
      return f;
    });
    report_processes(state, figures, procs);
  }
}

// ---- Parts of one JSON append (200 bytes) ----------------------------------------------------

void BM_PartUtf8(benchmark::State& state) {
  const std::string& data = data_of(200);
  // No meter here or in most of the small parts below; for these the summary uses nothing but the
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(qrl::utf8_valid_prefix(data));
}

size_t arg_size(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void BM_PartParse(benchmark::State& state) {
  // Used twice in the summary: as the parsing step of an append, and as the second half of
  // decoding a message, where the JSON text made from the document is read back.
  const std::string& data = data_of(arg_size(state));
  AllocMeter meter;
  for (auto _ : state) {
    auto value = qrl::read_json(data);
    benchmark::DoNotOptimize(value);
  }
  meter.report(state);
}

void BM_PartTags(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> tags;
    // With the space reserved the vector is allocated once, so what remains is the cost of making
    // the strings.
    tags.reserve(kTagCount);
    for (size_t i = 0; i < kTagCount; ++i) tags.emplace_back(kTags[i]);
    benchmark::DoNotOptimize(tags.data());
  }
}

// The text encode_message converts: {"data":...,"meta":{"tags":[...]}}.
std::string envelope_text(const qrl::JsonValue& value) {
  static const std::vector<std::string> tags(kTags, kTags + kTagCount);
  std::string text;
  text.reserve(128);
  qrl::write_message_envelope(tags, value, text);
  return text;
}

// A plain function has no state of its own to count in, hence the global. BM_PartEncode sets it to
// zero before it is used.
int g_conversions = 0;
int counting_json_dec(const char* json, size_t json_len, uint8_t* buf, size_t* out_buflen,
                      size_t bufsz) {
  ++g_conversions;
  return quorlane_lite3_json_dec(json, json_len, buf, out_buflen, bufsz);
}

void BM_PartEncode(benchmark::State& state) {
  // The value is parsed once, outside the loop, so that the loop times the encoding alone.
  const qrl::JsonValue value = *qrl::read_json(data_of(arg_size(state)));
  const std::vector<std::string> tags(kTags, kTags + kTagCount);
  AllocMeter meter;
  for (auto _ : state) {
    auto doc = qrl::encode_message(tags, value);
    benchmark::DoNotOptimize(doc);
  }
  meter.report(state);
  // How many conversions one encoding runs, the buffer starting at twice the text and doubling.
  g_conversions = 0;
  const std::string text = envelope_text(value);
  // Runs after the timed loop on purpose: one more conversion, through the counting function,
  // gives the number without adding the counter to the measured calls.
  auto doc = qrl::json_text_to_lite3(text, counting_json_dec);
  state.counters["conversions"] = g_conversions;
  state.counters["text_B"] = static_cast<double>(text.size());
  // -1 marks a failed conversion in the table, as a size that cannot occur.
  state.counters["doc_B"] = doc.ok() ? static_cast<double>(doc->size()) : -1;
}

void BM_PartEnvelopeText(benchmark::State& state) {
  const qrl::JsonValue value = *qrl::read_json(data_of(arg_size(state)));
  for (auto _ : state) {
    std::string text = envelope_text(value);
    benchmark::DoNotOptimize(text.data());
  }
}

// One conversion of the envelope text into a buffer that is large enough.
void BM_PartJsonDec(benchmark::State& state) {
  const std::string text = envelope_text(*qrl::read_json(data_of(arg_size(state))));
  // Large enough that the first attempt should fit: 300 bytes of text, for example, get 16 * 300 +
  // 4096 = 8896 bytes. The difference from part_encode then shows the cost of trying again with
  // larger buffers.
  std::vector<uint8_t> buf(16 * text.size() + 4096);
  for (auto _ : state) {
    size_t used = 0;
    if (quorlane_lite3_json_dec(text.data(), text.size(), buf.data(), &used, buf.size()) != 0) {
      return state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(used);
  }
}

// The reading step inside that conversion, alone.
void BM_PartYyjsonRead(benchmark::State& state) {
  std::string text = envelope_text(*qrl::read_json(data_of(arg_size(state))));
  for (auto _ : state) {
    // With no flags yyjson leaves the input as it is, so the same text can be read in each
    // iteration.
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
  }
}

// lite3 back to JSON text, the first half of decoding a message.
void BM_PartLite3ToJson(benchmark::State& state) {
  const std::vector<uint8_t>& doc = lite3_of(arg_size(state));
  for (auto _ : state) {
    size_t len = 0;
    char* text = quorlane_lite3_json_enc(doc.data(), doc.size(), 0, &len);
    benchmark::DoNotOptimize(text);
    // The text was allocated by the lite3 bridge and goes back through its own free function, not
    // through std::free.
    quorlane_lite3_free(text);
  }
}

void BM_PartClock(benchmark::State& state) {
  for (auto _ : state) {
    // The two calls form one part because an append needs both: the number for the record and the
    // text for the answer.
    auto ts = qrl::now_ns();
    auto text = qrl::format_ts(*ts);
    benchmark::DoNotOptimize(text);
  }
}

void BM_PartOutput(benchmark::State& state) {
  qrl::Message message{123456, *qrl::format_ts(1700000000123456789), {},
                            *qrl::read_json(data_of(arg_size(state)))};
  message.meta.tags.assign(kTags, kTags + kTagCount);
  AllocMeter meter;
  for (auto _ : state) {
    // As the C interface hands it out: text grown from 128 bytes, then an exact copy.
    std::string text;
    // A new string in each iteration, so the reallocations of a text longer than 128 bytes are
    // part of the result; at 20000 bytes the growth happens each time.
    text.reserve(128);
    qrl::write_message_json(message, text);
    void* out = std::malloc(text.size());
    std::memcpy(out, text.data(), text.size());
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  meter.report(state);
}

void BM_PartValidate(benchmark::State& state) {
  // Belongs to the lite3 append alone, where the document comes from the caller; that is why the
  // summary prints it apart from the sum of the JSON parts.
  const std::vector<uint8_t>& doc = lite3_of(200);
  for (auto _ : state) benchmark::DoNotOptimize(qrl::validate_bytes(doc));
}

void BM_PartLock(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  // Taking and releasing the lock with nothing in between. No other process competes here; the
  // contended case is what the procs_floor benchmarks measure.
  for (auto _ : state) {
    if (!floor.lock_unlock()) return state.SkipWithError("lock failed");
  }
}

void BM_PartCopy(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  const std::vector<uint8_t>& doc = lite3_of(200);
  for (auto _ : state) floor.copy(doc.data(), doc.size());
}

void BM_PartNotify(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  for (auto _ : state) {
    if (!floor.notify()) return state.SkipWithError("notify failed");
  }
}

void BM_PartRealpath(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  char out[PATH_MAX];
  for (auto _ : state) benchmark::DoNotOptimize(floor.canonical_path(out));
}

void BM_PartSha256Floor(benchmark::State& state) {
  // The path is fetched outside the loop, and the library's version below gets the same bytes, so
  // the two results can be compared directly.
  const std::string path = floor_file().path();
  char name[71];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrl::bench::AppendFloor::semaphore_name(path.data(), path.size(), name));
  }
}

void BM_PartSha256Library(benchmark::State& state) {
  const std::string path = floor_file().path();
  for (auto _ : state) benchmark::DoNotOptimize(qrl::semaphore_name_for_bytes(path));
}

void BM_PartSemaphore(benchmark::State& state) {
  char canonical[PATH_MAX];
  // Resolving the path and deriving the name are parts with benchmarks of their own; done here
  // before the loop, they leave the semaphore calls as the only thing timed.
  floor_file().canonical_path(canonical);
  char name[71];
  qrl::bench::AppendFloor::semaphore_name(canonical, std::strlen(canonical), name);
  for (auto _ : state) {
    if (!qrl::bench::AppendFloor::post(name)) return state.SkipWithError("post failed");
  }
}

// The library's own notification, on the append pool's path, as a pool that has been appended
// to makes it (its Notifier kept and watching).
void BM_PartNotifyLibrary(benchmark::State& state) {
  // Makes sure the pool file exists before its path is used below.
  if (append_pool() == nullptr) return state.SkipWithError("no pool");
  const std::string path = pool_path("append");
  qrl::Notifier notifier;
  // The bound is inclusive, so there is one post more than kPostsBeforeWatching and the timed loop
  // starts past that threshold; with a value of 4 there would be 5 posts.
  for (uint64_t i = 0; i <= qrl::Notifier::kPostsBeforeWatching; ++i) notifier.post(path);
  for (auto _ : state) benchmark::DoNotOptimize(notifier.post(path));
}

// ---- Parts of one get (200 bytes), through the engine on a second open of the pool ----------

qrl::Pool* engine_read_pool(size_t size) {
  // An empty optional records a pool that could not be opened, so the attempt is made once per
  // size. The map does not move its elements, which keeps the returned pointer valid for the rest
  // of the run.
  static std::map<size_t, std::optional<qrl::Pool>> pools;
  auto it = pools.find(size);
  if (it == pools.end()) {
    std::optional<qrl::Pool> pool;
    // read_pool has to come first: it creates and fills the file that is then opened a second time
    // through the engine.
    if (read_pool(size) != nullptr) {
      auto p = qrl::Pool::open(pool_path("read-" + std::to_string(size)));
      if (p.ok()) pool.emplace(std::move(p).value());
    }
    it = pools.emplace(size, std::move(pool)).first;
  }
  return it->second ? &*it->second : nullptr;
}

void BM_PartFrameGet(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(200);
  if (pool == nullptr) return state.SkipWithError("no pool");
  uint64_t seq = 0;
  for (auto _ : state) {
    seq = seq % kReadCount + 1;
    // The result is used without a test because the pool holds exactly the numbers 1 to kReadCount
    // and nothing in this program appends to it after it was filled.
    auto frame = pool->get(seq);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(pool->recheck(*frame));
  }
}

void BM_PartDecode(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(arg_size(state));
  if (pool == nullptr) return state.SkipWithError("no pool");
  // Fetched once and reused in the loop. That works since the read pools get no further appends,
  // so the message behind the frame is not evicted.
  const qrl::FrameRef frame = *pool->get(1);
  AllocMeter meter;
  for (auto _ : state) {
    auto message = qrl::message_from_frame(frame);
    benchmark::DoNotOptimize(message);
  }
  meter.report(state);
}

// The message text written straight from the frame, which get_json and stream_next now use.
void BM_PartMessageJson(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(arg_size(state));
  if (pool == nullptr) return state.SkipWithError("no pool");
  const qrl::FrameRef frame = *pool->get(1);
  std::string text;
  AllocMeter meter;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first iterations the text no longer has to grow.
    // part_output builds a new string each time, which matters when the two are compared.
    text.clear();
    qrl::Status s = qrl::write_frame_message_json(frame, text);
    benchmark::DoNotOptimize(s);
  }
  meter.report(state);
}

// One step of a stream that takes nothing: the cursor's walk and the re-check alone.
void BM_PartStreamStep(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(200);
  if (pool == nullptr) return state.SkipWithError("no pool");
  auto open = [pool] { return qrl::Stream::open(*pool, qrl::StreamOptions{std::nullopt, kReadCount, std::nullopt}); };
  auto stream = open();
  // Returns just the sequence number, so no payload is copied or decoded and the walk itself is
  // what remains.
  const auto take = [](const qrl::FrameRef& f) { return qrl::Result<uint64_t>(f.seq); };
  for (auto _ : state) {
    auto seq = stream->next(take);
    // Success without a value is the end of the stream. It is reopened with the clock stopped,
    // then read once more, so that this iteration also times one step.
    if (seq.ok() && !seq->has_value()) {
      state.PauseTiming();
      stream = open();
      state.ResumeTiming();
      seq = stream->next(take);
    }
    if (!seq.ok() || !seq->has_value()) return state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(**seq);
  }
}

// The copy a lite3 read hands out: an exact allocation and the payload bytes.
void BM_PartCopyOut(benchmark::State& state) {
  const std::vector<uint8_t>& doc = lite3_of(200);
  // Together with the stream step this should come near the cost of a lite3 stream read, which the
  // summary prints under both.
  for (auto _ : state) {
    void* out = std::malloc(doc.size());
    std::memcpy(out, doc.data(), doc.size());
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// ---- Memory of filling a 256 MiB pool, in a fresh process -----------------------------------

struct FillFigures {
  // The memory figures are in KiB, the unit of the process status file; the summary turns them
  // into MiB.
  long hwm_kib = 0, rss_kib = 0, anon_kib = 0, file_kib = 0, shmem_kib = 0;
  long messages = 0;
  double seconds = 0;
};

long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  // Stays -1 if the field is not found, the same value as for a file that cannot be opened.
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    // The colon test rejects fields that merely begin with the same letters. For "VmHWM:   271360
    // kB" n is 5, and atol starts behind the colon, skips the blanks and stops before the unit,
    // giving 271360.
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

// Runs in the child started by measure_fill: fills a new 256 MiB pool in `dir` until it wraps.
int fill_child(const char* dir) {
  // The directory belongs to the parent, which deletes it with everything in it at the end; this
  // process only has to put its pool there.
  env().dir = dir;
  if (qrln_client_new(dir, &env().client, nullptr) != 0) return 1;
  qrln_pool* pool = create_pool("fill", kFillPoolSize);
  if (pool == nullptr) return 1;
  const std::string& data = data_of(200);
  const auto start = Clock::now();
  long n = 0;
  for (;;) {
    if (!append_json(pool, data)) return 1;
    // Checked less often than in fill_until_wrapped, because this ring is much larger. The count
    // ends on a multiple of 4096, so it cannot be zero when the summary divides by it.
    if (++n % 4096 == 0) {
      qrln_lite3_frame frame{};
      if (qrln_pool_get_lite3(pool, 1, &frame, nullptr) != 0) break;
      qrln_lite3_frame_free(&frame);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // One line with seven numbers, read back by the sscanf in measure_fill: order, count and types
  // must match there. It is printed before the pool is freed, while its pages still belong to this
  // process.
  std::printf("%ld %ld %ld %ld %ld %ld %.3f\n", status_kib("VmHWM"), status_kib("VmRSS"),
              status_kib("RssAnon"), status_kib("RssFile"), status_kib("RssShmem"), n, seconds);
  qrln_pool_free(pool);
  qrln_client_free(env().client);
  // The parent does not know the names made in this process, so they have to be removed here.
  for (const std::string& s : env().semaphores) ::sem_unlink(s.c_str());
  return 0;
}

// A fresh process (fork and exec of this binary) so that the peak is the fill's own, not that
// of the benchmarks before it.
std::optional<FillFigures> measure_fill(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::fflush(nullptr);
  // Copied before the fork, so that the child has nothing to do but arrange its output and run the
  // program.
  const std::string dir = env().dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, "--fill-child", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is read to its end before the child is waited for; the other way round, a child with
  // more output than the pipe holds could not finish. The end shows only because the parent closed
  // its own write end first.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  FillFigures f;
  // Accepts the figures only after a normal exit with code 0 and if all seven fields were read;
  // half a line is treated as a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld %ld %lf", &f.hwm_kib, &f.rss_kib, &f.anon_kib,
                  &f.file_kib, &f.shmem_kib, &f.messages, &f.seconds) != 7) {
    return std::nullopt;
  }
  return f;
}

// Left here for print_summary, which runs after the benchmarks. It stays empty if the fill was
// filtered out or failed, and its section is then not printed.
std::optional<FillFigures> g_fill;
// On Linux this link leads to the running binary, so starting it again does not depend on argv[0]
// or on the current directory.
const char* g_self = "/proc/self/exe";

void BM_Fill(benchmark::State& state) {
  for (auto _ : state) {
    g_fill = measure_fill(g_self);
    if (!g_fill) return state.SkipWithError("the filling process failed");
    // The time measured by the child for its appends; starting the process and creating the pool
    // are not in it.
    state.SetIterationTime(g_fill->seconds);
    state.counters["peak_MiB"] = static_cast<double>(g_fill->hwm_kib) / 1024.0;
    state.counters["anon_MiB"] = static_cast<double>(g_fill->anon_kib) / 1024.0;
  }
}

// ---- Summary ---------------------------------------------------------------------------------

// Keeps, for every benchmark, the best time per iteration of its runs and its counters.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The normal console output comes first; what follows only collects figures for the tables.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out the mean and similar rows printed for repeated runs, failed runs and runs
      // without iterations, by which the time below could not be divided.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      std::string key = run.run_name.function_name;
      // The key is name and argument, such as append_json/200, without the suffixes for minimum
      // time or manual time that appear in the console. print_summary looks results up under
      // exactly these strings.
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      auto it = results_.find(key);
      // With repetitions the fastest run wins, and its counters replace the old ones, so time and
      // counters come from one and the same run.
      if (it == results_.end() || ns < it->second.ns) {
        Result r{ns, {}};
        for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
        results_[key] = std::move(r);
      }
    }
  }

  std::optional<double> ns(const std::string& key) const {
    auto it = results_.find(key);
    // An absent result is a normal case, since benchmarks can be filtered out or skipped; the
    // tables then show -1 or n/a.
    if (it == results_.end()) return std::nullopt;
    return it->second.ns;
  }
  std::optional<double> counter(const std::string& key, const std::string& name) const {
    auto it = results_.find(key);
    if (it == results_.end()) return std::nullopt;
    auto c = it->second.counters.find(name);
    if (c == it->second.counters.end()) return std::nullopt;
    return c->second;
  }

 private:
  struct Result {
    double ns;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Result> results_;
};

// num / den, against a goal when there is one (goal > 0); n/a when a side did not run.
void print_ratio(const char* label, std::optional<double> num, std::optional<double> den,
                 const char* goal_text, double goal, bool at_most) {
  // Also refuses a denominator of zero or below, so that no infinite or negative ratio is printed.
  if (!num || !den || *den <= 0) {
    std::printf("  %-60s %8s\n", label, "n/a");
    return;
  }
  const double r = *num / *den;
  if (goal <= 0) {
    std::printf("  %-60s %8.2fx\n", label, r);
    return;
  }
  // at_most gives the direction: true when a smaller ratio is better. With a limit of 1, a ratio
  // of 0.8 is met under at_most and missed without it.
  const bool met = at_most ? r <= goal : r >= goal;
  std::printf("  %-60s %8.2fx   goal %-8s %s\n", label, r, goal_text, met ? "met" : "MISSED");
}

void print_summary(const SummaryReporter& s, const std::optional<FillFigures>& fill) {
  auto ns = [&s](const std::string& k) { return s.ns(k); };
  // Nanoseconds to microseconds, with -1 for a result that does not exist, which is what the
  // headings announce as not run.
  auto us = [](std::optional<double> v) { return v ? *v / 1000.0 : -1.0; };
  auto line = [](const char* label, double value) { std::printf("  %-48s %9.3f\n", label, value); };
  auto procs_ns = [&s](const char* bench, const char* procs) {
    // The counter is used instead of the time per iteration, because one iteration here is a whole
    // round of kProcAppends appends in each process.
    return s.counter(std::string(bench) + "/" + procs, "ns/msg");
  };

  std::printf("\nPer message (200-byte data, two tags), best run, microseconds (-1: not run):\n");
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
  std::printf("  wall time per message with N processes appending at once (page faults/msg):\n");
  // These must be arguments given at registration, 1 and 4; another number here would find no
  // results.
  for (const char* procs : {"1", "4"}) {
    auto faults = [&s, procs](const char* bench) {
      return s.counter(std::string(bench) + "/" + procs, "faults/msg").value_or(-1);
    };
    std::printf("    N=%s: qrln json %.3f (%.2f), floor %.3f (%.2f), floor + message work %.3f (%.2f),"
                " sqlite %.3f (%.2f), redis %.3f\n",
                procs, us(procs_ns("procs_append_json", procs)), faults("procs_append_json"),
                us(procs_ns("procs_floor", procs)), faults("procs_floor"),
                us(procs_ns("procs_floor_json", procs)), faults("procs_floor_json"),
                us(procs_ns("procs_sqlite_insert", procs)), faults("procs_sqlite_insert"),
                us(procs_ns("procs_redis_xadd", procs)));
  }

  // The goals table: time ratios of ours to the peer, measured in the same run. Pairs run in
  // alternating blocks of kBlock; the 20 KB get and the processes are separate runs.
  std::printf("\nGoals (time ratio ours / peer, same run, 200-byte message unless said):\n");
  const struct {
    const char* label;
    const char* key;  // a pair, or "ours|peer" for separate runs
    // Printed as it stands, while the number below decides the outcome, so the two have to be
    // changed together.
    const char* goal_text;
    double goal;
  } goals[] = {
      {"qrln_pool_append_lite3 vs sqlite insert, 1 process", "pair_append_lite3_insert", "<= 0.25x", 0.25},
      {"qrln_pool_append_json vs sqlite insert, 1 process", "pair_append_json_insert", "<= 0.4x", 0.4},
      {"json append, 4 processes, vs sqlite (4 processes)", "procs_append_json/4|procs_sqlite_insert/4", "<= 0.5x", 0.5},
      {"json append, 4 processes, vs redis XADD (4 clients)", "procs_append_json/4|procs_redis_xadd/4", "<= 0.5x", 0.5},
      {"qrln_pool_get_json vs sqlite select by rowid", "pair_get_json_select", "<= 0.25x", 0.25},
      {"qrln_pool_get_json, 20 KB, vs sqlite select", "get_json/20000|sqlite_select/20000", "<= 2x", 2},
      {"qrln_stream_next (json) vs sqlite scan per row", "pair_stream_json_scan", "<= 1x", 1},
      {"qrln_lite3_stream_next vs sqlite scan per row", "pair_stream_lite3_scan", "<= 0.33x", 0.33},
      {"qrln_pool_get_lite3 vs sqlite select", "pair_get_lite3_select", "<= 0.10x", 0.10},
  };
  for (const auto& g : goals) {
    std::optional<double> a, b;
    const std::string key = g.key;
    // A key with a bar names two results, ours before the bar and the peer behind it. Without one
    // it names a pair, whose two sides are in the counters a_ns and b_ns.
    if (const size_t bar = key.find('|'); bar != std::string::npos) {
      auto value = [&](const std::string& k) {
        // The call of rfind with position 0 asks whether k starts with procs_. So
        // procs_append_json/4 is taken from its counter and get_json/20000 from its time per
        // iteration.
        return k.rfind("procs_", 0) == 0 ? s.counter(k, "ns/msg") : s.ns(k);
      };
      a = value(key.substr(0, bar));
      b = value(key.substr(bar + 1));
    } else {
      a = s.counter(key, "a_ns");
      b = s.counter(key, "b_ns");
    }
    char label[160];
    std::snprintf(label, sizeof label, "%s (%.3f / %.3f us)", g.label, us(a), us(b));
    // Only the missing peer is excused here. If our own side is missing while Redis ran, the row
    // falls through to n/a.
    if (!b && key.find("redis") != std::string::npos) {
      std::printf("  %-90s %8s\n", label, "skipped (no redis-server or hiredis)");
      continue;
    }
    if (!a || !b || *b <= 0) {
      std::printf("  %-90s %8s\n", label, "n/a");
      continue;
    }
    // Ours over the peer, so smaller is better throughout this table: 1 us against 5 us is 0.20x,
    // which meets a goal of 0.25x.
    const double r = *a / *b;
    std::printf("  %-90s %8.2fx   goal %-8s %s\n", label, r, g.goal_text, r <= g.goal ? "met" : "MISSED");
  }

  std::printf("\nAgainst the floor of one append, in alternating blocks of %d:\n", kBlock);
  for (const char* key : {"pair_append_lite3_floor", "pair_append_json_floor", "pair_append_json_floor_json"}) {
    char label[128];
    std::snprintf(label, sizeof label, "%s (%.3f / %.3f us)", key, us(s.counter(key, "a_ns")),
                  us(s.counter(key, "b_ns")));
    // A goal of 0 means there is none: the ratio is printed without a verdict.
    print_ratio(label, s.counter(key, "a_ns"), s.counter(key, "b_ns"), "", 0, true);
  }
  std::printf("\nRatios of the separate runs above:\n");
  for (const char* size : {"200", "2000", "20000"}) {
    const std::string label = std::string("get_json / sqlite select, ") + size + " B";
    // The goal applies to the largest size alone; the two smaller sizes are shown for comparison.
    print_ratio(label.c_str(), ns(std::string("get_json/") + size), ns(std::string("sqlite_select/") + size),
                std::string(size) == "20000" ? "<= 2x" : "", std::string(size) == "20000" ? 2 : 0, true);
  }
  print_ratio("stream_next / sqlite scan, 200 B", ns("stream_json/200"), ns("sqlite_scan/200"), "<= 1x", 1, true);
  print_ratio("append_json / (floor + message work)", ns("append_json/200"),
              ns("append_floor_json/200"), "", 0, false);
  // Turned round from the goals table: the peer is on top here, so the figure says how many times
  // faster the append is.
  print_ratio("sqlite insert / append_json", ns("sqlite_insert/200"), ns("append_json/200"), "", 0,
              false);
  for (const char* procs : {"1", "4"}) {
    std::string label = std::string(procs) + " process(es): sqlite / qrln";
    print_ratio(label.c_str(), procs_ns("procs_sqlite_insert", procs),
                procs_ns("procs_append_json", procs), "", 0, false);
    label = std::string(procs) + " process(es): qrln / (floor + message work)";
    print_ratio(label.c_str(), procs_ns("procs_append_json", procs),
                procs_ns("procs_floor_json", procs), "", 0, false);
  }

  std::printf("\nOne JSON append (200 bytes), its parts in microseconds:\n");
  // The parts in the order the append runs them; those marked false are details of another.
  const struct {
    const char* label;
    const char* key;
    // True for the steps that make up the append. The indented rows lie inside one of them or
    // belong to the floor, and adding them would count the same time twice.
    bool counted;
  } parts[] = {
      {"utf-8 check", "part_utf8", true},
      {"parse (read_json)", "part_parse/200", true},
      {"tag copy", "part_tags", true},
      {"clock + time text", "part_clock", true},
      {"encode_message", "part_encode/200", true},
      {"  envelope text", "part_envelope_text/200", false},
      {"  one lite3 conversion (ample buffer)", "part_json_dec/200", false},
      {"    of which the yyjson read", "part_yyjson_read/200", false},
      {"lock (dup, flock, unlock, close)", "part_lock", true},
      {"payload copy", "part_copy", true},
      {"notification (library's kept Notifier)", "part_notify_library", true},
      {"  floor's notification", "part_notify", false},
      {"  realpath", "part_realpath", false},
      {"  sha-256 + name, floor", "part_sha256_floor", false},
      {"  sha-256 + name, library", "part_sha256_library", false},
      {"  sem_open/post/close", "part_semaphore", false},
      {"message text out", "part_output/200", true},
  };
  double sum = 0;
  for (const auto& p : parts) {
    auto v = ns(p.key);
    line(p.label, us(v));
    // A part that did not run is left out, so the sum is too low when benchmarks were filtered.
    if (v && p.counted) sum += *v;
  }
  // The parts ran one after another in hot loops: their sum is a guide, not a balance. What the
  // pool's own bookkeeping adds is append_json against the floor with the message work, above.
  line("sum of the parts", sum / 1000.0);
  line("append_json, measured on its own", us(ns("append_json/200")));
  if (auto conversions = s.counter("part_encode/200", "conversions")) {
    std::printf("  encode_message converts %.0f times: text %.0f B, document %.0f B\n", *conversions,
                s.counter("part_encode/200", "text_B").value_or(-1),
                s.counter("part_encode/200", "doc_B").value_or(-1));
  }
  line("lite3 append only: validate_bytes", us(ns("part_validate")));

  std::printf("\nOne get_json (200 bytes), its parts in microseconds:\n");
  // The first three unindented rows are the way through a decoded message; the last row is the
  // single function that does the same in one pass.
  line("Pool::get + recheck", us(ns("part_frame_get")));
  line("message_from_frame", us(ns("part_decode/200")));
  line("  lite3 to JSON text (whole document)", us(ns("part_lite3_to_json/200")));
  line("  reading the text back (read_json)", us(ns("part_parse/200")));
  line("message text out", us(ns("part_output/200")));
  line("all three in one: write_frame_message_json (used)", us(ns("part_message_json/200")));

  std::printf("\nOne lite3_stream_next (200 bytes), its parts in microseconds:\n");
  line("stream step taking nothing (cursor, re-check)", us(ns("part_stream_step")));
  line("copy out (malloc, memcpy, free)", us(ns("part_copy_out")));
  line("lite3_stream_next, measured", us(ns("stream_lite3/200")));

  std::printf("\nParts at 200 and 20000 bytes, microseconds:\n");
  for (const char* part : {"part_parse", "part_encode", "part_json_dec", "part_yyjson_read",
                           "part_decode", "part_lite3_to_json", "part_output", "part_message_json"}) {
    std::printf("  %-22s %9.3f %10.3f", part, us(ns(std::string(part) + "/200")),
                us(ns(std::string(part) + "/20000")));
    // Only part_encode sets this counter, so the remark appears on that row alone.
    if (auto c = s.counter(std::string(part) + "/20000", "conversions")) {
      std::printf("   (%.0f conversions at 20000)", *c);
    }
    std::printf("\n");
  }

  std::printf("\nAllocations per call (malloc calls / bytes asked for; heap+ = left after the run):\n");
  for (const char* op : {"append_json", "append_lite3", "get_json", "get_lite3", "stream_json",
                         "stream_lite3"}) {
    std::printf("  %-13s", op);
    for (size_t size : kSizes) {
      const std::string key = std::string(op) + "/" + std::to_string(size);
      auto calls = s.counter(key, "allocs/op");
      auto bytes = s.counter(key, "B/op");
      auto heap = s.counter(key, "heap+");
      // A size is printed only if all three counters are there, so after a filtered run the row
      // has gaps and no made-up zeros.
      if (calls && bytes && heap) {
        std::printf(" %5zu: %5.1f / %7.0f B (heap+ %.0f)", size, *calls, *bytes, *heap);
      }
    }
    std::printf("\n");
  }

  if (fill) {
    std::printf("\nFilling a 256 MiB pool with 200-byte messages until it wraps (own process):\n");
    std::printf("  %ld messages in %.2f s (%.3f us each)\n", fill->messages, fill->seconds,
                fill->seconds * 1e6 / static_cast<double>(fill->messages));
    std::printf("  peak RSS (VmHWM) %.1f MiB; at the end RSS %.1f MiB = anonymous %.1f MiB + "
                "file pages %.1f MiB + shmem %.1f MiB\n",
                static_cast<double>(fill->hwm_kib) / 1024.0, static_cast<double>(fill->rss_kib) / 1024.0,
                static_cast<double>(fill->anon_kib) / 1024.0,
                static_cast<double>(fill->file_kib) / 1024.0,
                static_cast<double>(fill->shmem_kib) / 1024.0);
  }
}

void register_benchmarks() {
  // A constexpr, so the lambdas below can use it without capturing it.
  constexpr double kMinTime = 0.1;
  auto sized = [](benchmark::internal::Benchmark* b) {
    // The size becomes the part of the key behind the slash, as in get_json/2000. The names given
    // here are repeated as text in print_summary, and renaming one alone makes its rows turn up as
    // not run.
    for (size_t size : kSizes) b->Arg(static_cast<int64_t>(size));
    b->MinTime(kMinTime);
  };
  auto small = [](benchmark::internal::Benchmark* b) { b->Arg(200)->MinTime(kMinTime); };
  sized(benchmark::RegisterBenchmark("append_json", BM_AppendJson));
  sized(benchmark::RegisterBenchmark("append_lite3", BM_AppendLite3));
  sized(benchmark::RegisterBenchmark("append_floor", BM_AppendFloor));
  small(benchmark::RegisterBenchmark("append_floor_json", BM_AppendFloorJson));
  small(benchmark::RegisterBenchmark("sqlite_insert", BM_SqliteInsert));
  small(benchmark::RegisterBenchmark("redis_xadd", BM_RedisXadd));
  sized(benchmark::RegisterBenchmark("get_json", BM_GetJson));
  sized(benchmark::RegisterBenchmark("get_lite3", BM_GetLite3));
  sized(benchmark::RegisterBenchmark("sqlite_select", BM_SqliteSelect));
  sized(benchmark::RegisterBenchmark("stream_json", BM_StreamJson));
  sized(benchmark::RegisterBenchmark("stream_lite3", BM_StreamLite3));
  small(benchmark::RegisterBenchmark("sqlite_scan", BM_SqliteScan));
  const auto pair = [](const char* name, auto body) {
    // Manual time, because run_pair reports the two blocks itself; otherwise the untimed
    // preparation would be counted too.
    benchmark::RegisterBenchmark(name, body)->UseManualTime()->MinTime(0.3);
  };
  // Our side comes first and the peer or the floor second, as the ratio tables expect.
  pair("pair_append_lite3_insert",
       [](benchmark::State& st) { run_pair(st, AppendLite3Side{}, InsertSide{}); });
  pair("pair_append_json_insert", [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, InsertSide{}); });
  pair("pair_append_lite3_floor",
       [](benchmark::State& st) { run_pair(st, AppendLite3Side{}, FloorSide{}); });
  pair("pair_append_json_floor", [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, FloorSide{}); });
  pair("pair_append_json_floor_json",
       [](benchmark::State& st) { run_pair(st, AppendJsonSide{}, FloorJsonSide{}); });
  pair("pair_get_json_select", [](benchmark::State& st) { run_pair(st, GetJsonSide{}, SelectSide{}); });
  pair("pair_get_lite3_select", [](benchmark::State& st) { run_pair(st, GetLite3Side{}, SelectSide{}); });
  pair("pair_stream_json_scan",
       [](benchmark::State& st) { run_pair(st, StreamSide(true), ScanSide{}); });
  pair("pair_stream_lite3_scan",
       [](benchmark::State& st) { run_pair(st, StreamSide(false), ScanSide{}); });
  for (auto* b : {benchmark::RegisterBenchmark("procs_append_json", BM_ProcsAppendJson),
                  benchmark::RegisterBenchmark("procs_floor", BM_ProcsFloor),
                  benchmark::RegisterBenchmark("procs_floor_json", BM_ProcsFloorJson),
                  benchmark::RegisterBenchmark("procs_sqlite_insert", BM_ProcsSqliteInsert),
                  benchmark::RegisterBenchmark("procs_redis_xadd", BM_ProcsRedisXadd)}) {
    // One iteration is enough, since it already makes kProcRounds rounds with thousands of
    // appends; letting the library look for a count would repeat all of that.
    b->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  // At the smallest and the largest size, to see which parts grow with the message.
  const std::pair<const char*, void (*)(benchmark::State&)> sized_parts[] = {
      {"part_parse", BM_PartParse},
      {"part_encode", BM_PartEncode},
      {"part_envelope_text", BM_PartEnvelopeText},
      {"part_yyjson_read", BM_PartYyjsonRead},
      {"part_json_dec", BM_PartJsonDec},
      {"part_output", BM_PartOutput},
      {"part_decode", BM_PartDecode},
      {"part_lite3_to_json", BM_PartLite3ToJson},
      {"part_message_json", BM_PartMessageJson},
  };
  for (const auto& [name, fn] : sized_parts) {
    benchmark::RegisterBenchmark(name, fn)->Arg(200)->Arg(20000)->MinTime(0.05);
  }
  const std::pair<const char*, void (*)(benchmark::State&)> parts[] = {
      {"part_utf8", BM_PartUtf8},
      {"part_tags", BM_PartTags},
      {"part_clock", BM_PartClock},
      {"part_validate", BM_PartValidate},
      {"part_lock", BM_PartLock},
      {"part_copy", BM_PartCopy},
      {"part_notify", BM_PartNotify},
      {"part_realpath", BM_PartRealpath},
      {"part_sha256_floor", BM_PartSha256Floor},
      {"part_sha256_library", BM_PartSha256Library},
      {"part_semaphore", BM_PartSemaphore},
      {"part_notify_library", BM_PartNotifyLibrary},
      {"part_frame_get", BM_PartFrameGet},
      {"part_stream_step", BM_PartStreamStep},
      {"part_copy_out", BM_PartCopyOut},
  };
  // Registered without an argument, so their keys are the bare names, such as part_lock, and the
  // tables look them up that way.
  for (const auto& [name, fn] : parts) benchmark::RegisterBenchmark(name, fn)->MinTime(0.05);
  benchmark::RegisterBenchmark("fill_256MiB", BM_Fill)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else: the filling process must neither make a directory of its own nor
  // run benchmarks, and its output has to be the single line its parent reads.
  if (argc == 3 && std::strcmp(argv[1], "--fill-child") == 0) return fill_child(argv[2]);

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir_template[] = "/tmp/qrln-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // Set before any fixture is used, since the paths of all pools, databases and floor files are
  // built from it.
  env().dir = dir_template;
  if (qrln_client_new(env().dir.c_str(), &env().client, nullptr) != 0) return 1;
#if QRLN_BENCH_REDIS
  if (!env().redis.start(env().dir)) std::printf("redis-server did not start: the Redis rows are skipped\n");
#else
  std::printf("built without hiredis: the Redis rows are skipped\n");
#endif

  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so what is left is a mistake by the
  // caller and stops the run before the long fixtures are built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  // Colour codes are used only on a terminal, so output sent to a file stays plain text.
  SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  print_summary(reporter, g_fill);
#if QRLN_BENCH_REDIS
  // Stopped while the directory it was started with still exists.
  env().redis.stop();
#endif

  for (const std::string& name : env().semaphores) ::sem_unlink(name.c_str());
  qrln_client_free(env().client);
  std::error_code ec;
  // With the error code the call does not throw, so a file that cannot be removed does not spoil a
  // finished run. Databases held in static objects are still open here and are closed after main
  // returns, which Linux allows for deleted files.
  fs::remove_all(env().dir, ec);
  return 0;
}
