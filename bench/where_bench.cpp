// Finding the errors among 200,000 log lines: `quorlane export --where` beside the pipeline it
// replaces (`quorlane export --data | jq -c 'select(...)'`) and SQLite's json_extract scan of the
// same rows (the sqlite3 shell, and in-process), in one run. Wall times of whole commands, the
// best of a few runs each; the goals are printed beside the figures.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorlane.hpp"
#include "support/temp_dir.h"

namespace {

// As a multiple of 20 this gives an exact share of errors: row marks one index in 20, so 200000
// rows hold 10000 matches.
constexpr int kRows = 200000;
constexpr int kRuns = 3;

std::string row(int i) {
  // Cycled by i % 5. Every index with i % 20 == 7 falls on slot 2, so the errors replace a quarter
  // of the "warn" rows: i = 7 is an error, i = 2, 12 and 17 stay warnings.
  static const char* const levels[] = {"info", "info", "warn", "info", "debug"};
  const char* level = i % 20 == 7 ? "error" : levels[i % 5];
  // The level and the "ok" flag turn on the same test, so row 7 ends in "ok":false and row 8 in
  // "ok":true. The text is built by hand and needs no escaping, since only fixed words and
  // integers go in.
  return std::string(R"({"level":")") + level + R"(","msg":"request handled","service":"api-)" +
         std::to_string(i % 8) + R"(","user":{"id":)" + std::to_string(i % 1000) +
         R"(},"latency_ms":)" + std::to_string(i % 250) + R"(,"path":"/v1/items/)" +
         std::to_string(i) + R"(","ok":)" + (i % 20 == 7 ? "false" : "true") + "}";
}

// Runs `sh -c script`, its output counted by `wc -l` into a file; returns seconds and lines.
struct Timed {
  // The fastest run, while lines holds the count of the last run.
  double seconds = 0;
  long lines = 0;
};

Timed run_shell(const std::string& script, const std::string& dir) {
  const std::string count_file = dir + "/lines";
  // The parentheses send the whole script's output to wc, even if the script is itself a pipeline.
  // sh returns the status of wc, the last command, so the script's own result shows in the line
  // count that main compares.
  const std::string command = "(" + script + ") | wc -l > " + count_file;
  // The huge start value lets the first run replace it through std::min.
  Timed best{1e9, 0};
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + script);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best.seconds = std::min(best.seconds, s);
  }
  // Each run truncates the file through the redirection, so one read after the loop suffices and
  // stays outside the timing.
  FILE* f = std::fopen(count_file.c_str(), "r");
  if (f == nullptr || std::fscanf(f, "%ld", &best.lines) != 1) throw std::runtime_error("no count");
  std::fclose(f);
  return best;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before sqlite3_free and the copy is thrown.
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(m);
  }
}

void fill_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE logs(seq INTEGER PRIMARY KEY, time INTEGER, doc TEXT)");
  // One transaction around all the inserts; otherwise each of the 200000 would commit by itself.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs(time, doc) VALUES(?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string doc = row(i);
    sqlite3_bind_int64(insert, 1, i);
    // SQLITE_TRANSIENT makes SQLite copy the text, because doc dies with each iteration while the
    // binding outlives the reset.
    sqlite3_bind_text(insert, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement must be reset before it can take new bindings.
    sqlite3_reset(insert);
  }
  // Finalized before the close, as sqlite3_close refuses a connection that still has statements.
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The scan in-process: every matching row's text read, as a program using SQLite would.
Timed scan_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Timed best{1e9, 0};
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // Compiling the query is inside the timing but opening the database is not, whereas the shell
    // command pays for process start and opening in every run.
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT doc FROM logs WHERE json_extract(doc, '$.level') = 'error'", -1,
                       &q, nullptr);
    long n = 0;
    size_t bytes = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(q, 0));
      ++n;
    }
    sqlite3_finalize(q);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best.seconds = std::min(best.seconds, s);
    // Using the byte total here gives the length reads a visible result.
    best.lines = bytes > 0 ? n : 0;
  }
  sqlite3_close(db);
  return best;
}

void print(const char* what, const Timed& t) {
  std::printf("  %-66s %8.3f s  %6ld lines\n", what, t.seconds, t.lines);
}

}  // namespace

int main() {
  try {
    qrl::test_support::TempDir dir;
    const std::string pool_path = dir.path() + "/logs.quorlane";
    {
      quorlane::Pool pool = quorlane::Client(dir.path()).create_pool(pool_path, 256u << 20);
      for (int i = 0; i < kRows; ++i) pool.append_seq(row(i), {"api"});
      // Checked before any timing, so that the pool and the database start from the same 200000
      // rows.
      if (pool.info().message_count != static_cast<uint64_t>(kRows)) {
        throw std::runtime_error("the pool does not hold every row");
      }
    }
    const std::string db_path = dir.path() + "/logs.db";
    fill_sqlite(db_path);

    const std::string cli = QUORLANE_CLI;
    const Timed where = run_shell(cli + " export " + pool_path + " --where '.level == \"error\"'",
                                  dir.path());
    const Timed jq = run_shell(
        cli + " export " + pool_path + " --data | jq -c 'select(.level == \"error\")'", dir.path());
    // C++ turns \\$ into \$, which sh passes on as a plain $ inside the double quotes, so SQLite
    // receives '$.level'.
    const Timed shell = run_shell("sqlite3 " + db_path +
                                      " \"SELECT doc FROM logs WHERE json_extract(doc, '\\$.level')"
                                      " = 'error'\"",
                                  dir.path());
    const Timed in_process = scan_sqlite(db_path);

    std::printf("where_bench: %d log lines, %d runs each, best wall time\n", kRows, kRuns);
    print("quorlane export --where '.level == \"error\"'", where);
    print("quorlane export --data | jq -c 'select(.level == \"error\")'", jq);
    print("sqlite3 shell: SELECT doc ... WHERE json_extract(doc,'$.level')", shell);
    print("SQLite in-process: the same query, every row's text read", in_process);
    std::printf("  ratio --where / jq pipeline   %6.3f   goal <= 0.10  %s\n",
                where.seconds / jq.seconds, where.seconds <= 0.10 * jq.seconds ? "met" : "MISSED");
    std::printf("  ratio --where / sqlite3 shell %6.3f   goal <= 1.00  %s\n",
                where.seconds / shell.seconds, where.seconds <= shell.seconds ? "met" : "MISSED");
    std::printf("  ratio --where / SQLite in-process %6.3f (for reference)\n",
                where.seconds / in_process.seconds);
    // Only a mismatch in counts changes the exit status here; a missed goal is just printed.
    // Comparing each count with the first is enough to show that all four are equal.
    if (where.lines != jq.lines || where.lines != shell.lines || where.lines != in_process.lines) {
      std::fprintf(stderr, "where_bench: the three disagree on the matches\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "where_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
