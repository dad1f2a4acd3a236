// Reading any message a large pool holds, by number: random gets over every held number of a
// 1 GiB pool of 4 million messages (the index names only the newest 65,536), beside the same
// gets among the newest 65,536 and beside SQLite's select by rowid over the same rows, in one
// run. Prints p50 and p99 of each beside the goals.
//   held_get_bench [MESSAGES]   (default 4194304; the pool and the database are sized to it)
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/pool_format.h"

namespace {

constexpr size_t kPayload = 184;  // 256-byte frames: 4 Mi of them fill 1 GiB of ring
constexpr int kSamples = 200000;
constexpr uint32_t kIndex = 65536;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Figures {
  double p50_us = 0, p99_us = 0;
};

// Sorts the samples in place, so the caller's order is lost, and needs at least one. With 200,000
// samples the figures are those at indexes 100,000 and 198,000, turned from nanoseconds into
// microseconds.
Figures percentiles(std::vector<uint64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  return Figures{ns[ns.size() / 2] / 1000.0, ns[ns.size() * 99 / 100] / 1000.0};
}

// Each get copies the payload out and re-checks the frame, as every reader of the library does.
Figures time_gets(const qrl::Pool& pool, const std::vector<uint64_t>& seqs) {
  std::vector<uint64_t> ns;
  ns.reserve(seqs.size());
  // One buffer serves every get, so no allocation for the copy is timed. It fits because each
  // message in this pool has a payload of kPayload bytes.
  std::vector<uint8_t> copy(kPayload);
  for (uint64_t seq : seqs) {
    const uint64_t t0 = now_ns();
    auto frame = pool.get(seq);
    if (!frame.ok() || frame->seq != seq) {
      std::fprintf(stderr, "get %llu failed\n", static_cast<unsigned long long>(seq));
      std::exit(1);
    }
    std::memcpy(copy.data(), frame->payload.data(), frame->payload.size());
    // The recheck comes after the copy, so that it covers the time in which the bytes were being
    // read; it is part of the timed span.
    if (!pool.recheck(*frame).ok()) std::exit(1);
    ns.push_back(now_ns() - t0);
  }
  return percentiles(ns);
}

// SQLITE_DONE and SQLITE_ROW are the normal results of a step, so they pass along with SQLITE_OK.
// Anything else prints the connection's message and ends the run.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : uint64_t{4} << 20;
  std::string dir = (std::filesystem::temp_directory_path() / "qrln-held-get-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string pool_path = dir + "/p.quorlane", db_path = dir + "/peer.sqlite";
  const uint64_t frame = qrl::frame_length(kPayload);
  // Header, index and ring are added up so that the ring has room for one frame per message:
  // 4,194,304 frames of 256 bytes are 1 GiB.
  const uint64_t size = qrl::kHeaderSize + uint64_t{kIndex} * qrl::kIndexEntrySize + messages * frame;

  auto created = qrl::Pool::create(pool_path, qrl::PoolOptions{size, kIndex});
  if (!created.ok()) return 1;
  qrl::Pool pool = std::move(created).value();
  std::vector<uint8_t> payload(kPayload);
  const uint64_t t_fill = now_ns();
  for (uint64_t i = 1; i <= messages; ++i) {
    // The message's number fills the first 8 bytes, so payloads differ; the rest stay zero.
    std::memcpy(payload.data(), &i, sizeof i);
    if (!pool.append_with_options(payload, qrl::AppendOptions{i, qrl::Durability::Fast}).ok()) return 1;
  }
  // The range of held numbers is taken from the header after the fill, and both the rows copied to
  // SQLite and the random draws follow it.
  const qrl::PoolHeader h = pool.cached_header();
  std::printf("pool: %llu bytes, messages %llu..%llu, index %u slots (filled in %.1f s)\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(h.oldest_seq),
              static_cast<unsigned long long>(h.newest_seq), h.index_capacity,
              (now_ns() - t_fill) / 1e9);

  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  // An INTEGER PRIMARY KEY column is SQLite's rowid itself, so a select by seq goes straight to
  // the table's tree with no second index.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                         "CREATE TABLE m (seq INTEGER PRIMARY KEY, ts INTEGER, body BLOB);",
                     nullptr, nullptr, nullptr),
        db, "schema");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  // One transaction around all the inserts avoids a commit for every row.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (uint64_t i = h.oldest_seq; i <= h.newest_seq; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite use the payload buffer without copying it, so the buffer must not
    // change until the step is done. The next pass overwrites it only after the reset.
    sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(insert);

  // The fixed seed gives the same sequence of draws in every run.
  std::mt19937_64 rng(18);
  std::vector<uint64_t> any(kSamples), recent(kSamples);
  const uint64_t held = h.newest_seq - h.oldest_seq + 1;
  // A pool with fewer messages than index slots limits the draw: with 1,000 held, recent numbers
  // come from those 1,000 and never fall below the oldest.
  const uint64_t indexed = std::min<uint64_t>(held, kIndex);
  for (int i = 0; i < kSamples; ++i) {
    any[i] = h.oldest_seq + rng() % held;
    // With 4,194,304 messages held from number 1, this draws from 4,128,769 to 4,194,304, both
    // included.
    recent[i] = h.newest_seq - rng() % indexed;
  }

  // Warm both stores the same way: one pass over the rows each is asked for.
  (void)time_gets(pool, any);
  const Figures in_index = time_gets(pool, recent);
  const Figures anywhere = time_gets(pool, any);

  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT ts, body FROM m WHERE seq = ?", -1, &select, nullptr), db, "prepare");
  std::vector<uint8_t> copy(kPayload);
  // Mirrors time_gets over the same numbers: find the row, copy the body out, and time the whole.
  // The reset is inside the span and must follow the copy, since it ends the life of the blob
  // pointer.
  const auto time_selects = [&] {
    std::vector<uint64_t> ns;
    ns.reserve(any.size());
    for (uint64_t seq : any) {
      const uint64_t t0 = now_ns();
      sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(seq));
      if (sqlite3_step(select) != SQLITE_ROW) std::exit(1);
      std::memcpy(copy.data(), sqlite3_column_blob(select, 1),
                  static_cast<size_t>(sqlite3_column_bytes(select, 1)));
      sqlite3_reset(select);
      ns.push_back(now_ns() - t0);
    }
    return percentiles(ns);
  };
  (void)time_selects();
  const Figures sqlite = time_selects();
  // The statement is finalized first because sqlite3_close refuses a connection that still has one
  // open.
  sqlite3_finalize(select);
  sqlite3_close(db);

  std::printf("%-44s %10s %10s\n", "random gets, 200,000 each", "p50 us", "p99 us");
  std::printf("%-44s %10.3f %10.3f\n", "quorlane, among the newest 65,536 (index)", in_index.p50_us,
              in_index.p99_us);
  std::printf("%-44s %10.3f %10.3f\n", "quorlane, any held number", anywhere.p50_us, anywhere.p99_us);
  std::printf("%-44s %10.3f %10.3f\n", "SQLite (WAL), select by rowid", sqlite.p50_us, sqlite.p99_us);
  // A p99 of 3 us against 2 us in the index prints 1.50x and met. A goal that is not met changes
  // only the text, not the exit status.
  std::printf("goal: p99 any <= 2x p99 in index: %.2fx (%s)\n", anywhere.p99_us / in_index.p99_us,
              anywhere.p99_us <= 2 * in_index.p99_us ? "met" : "NOT met");
  std::printf("goal: p99 any <= 0.5x SQLite p99: %.2fx (%s)\n", anywhere.p99_us / sqlite.p99_us,
              anywhere.p99_us <= 0.5 * sqlite.p99_us ? "met" : "NOT met");

  std::filesystem::remove_all(dir);
  return 0;
}
