// SQLite as a peer of the message benchmark: one table of messages (seq, time, tags, data) in
// WAL mode with synchronous=NORMAL, the like-for-like durability of an append without flush.
#pragma once

#include <sqlite3.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace qrl::bench {

struct Db {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* scan = nullptr;
  ~Db() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(scan);
    sqlite3_close(db);
  }
};

inline std::unique_ptr<Db> open_db(const std::string& path) {
  auto d = std::make_unique<Db>();
  if (sqlite3_open_v2(path.c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "sqlite3_open_v2: %s\n", sqlite3_errmsg(d->db));
    return nullptr;
  }
  sqlite3_busy_timeout(d->db, 10000);
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
      " tags TEXT NOT NULL, data TEXT NOT NULL);";
  if (sqlite3_exec(d->db, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(d->db, "INSERT INTO messages(time, tags, data) VALUES(?1, ?2, ?3)", -1,
                         &d->insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(d->db, "SELECT time, tags, data FROM messages WHERE seq = ?1", -1,
                         &d->select, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(d->db, "SELECT seq, time, tags, data FROM messages ORDER BY seq", -1,
                         &d->scan, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite setup: %s\n", sqlite3_errmsg(d->db));
    return nullptr;
  }
  return d;
}

inline int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// One autocommit INSERT; waits out a busy database as long as it takes.
inline bool db_insert(Db& d, const char* tags_json, const std::string& data) {
  sqlite3_bind_int64(d.insert, 1, wall_ns());
  sqlite3_bind_text(d.insert, 2, tags_json, -1, SQLITE_STATIC);
  sqlite3_bind_text(d.insert, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(d.insert)) == SQLITE_BUSY) sqlite3_reset(d.insert);
  sqlite3_reset(d.insert);
  if (rc != SQLITE_DONE) std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(d.db));
  return rc == SQLITE_DONE;
}

// The row's tags and data copied out, as a caller keeping the message would.
inline uint8_t* copy_row(sqlite3_stmt* stmt, int first_text_col) {
  const int tags_len = sqlite3_column_bytes(stmt, first_text_col);
  const int data_len = sqlite3_column_bytes(stmt, first_text_col + 1);
  auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(tags_len + data_len)));
  std::memcpy(out, sqlite3_column_text(stmt, first_text_col), static_cast<size_t>(tags_len));
  std::memcpy(out + tags_len, sqlite3_column_text(stmt, first_text_col + 1),
              static_cast<size_t>(data_len));
  return out;
}

}  // namespace qrl::bench
