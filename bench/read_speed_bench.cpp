// Reads, streams and appends of message JSON and lite3 beside LMDB (no-sync, the like-for-like
// durability), SQLite (WAL) and yyjson's writer, measured in one run: every workload once a
// round, rounds interleaved, the median of each reported, and every goal printed beside the
// ratio it is about. Times are per message unless a row says otherwise.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorlane.h"

namespace {

using Clock = std::chrono::steady_clock;

// Odd, so that median(), which takes element size / 2 of the sorted figures, lands on the true
// middle: index 2 of 5.
constexpr int kRounds = 5;

// With an `err` the library's message follows `what`; without one both the separator and the
// message print as empty strings. It does not return, so callers use their results straight after
// the check.
[[noreturn]] void die(const char* what, qrln_error* err = nullptr) {
  std::fprintf(stderr, "read_speed_bench: %s%s%s\n", what, err ? ": " : "", err ? err->message : "");
  std::exit(1);
}

// A flat object of about `size` bytes whose members look like one another, as the messages
// of one pool do: the 20 KB one has 656 members.
std::string object_of(size_t size) {
  // Worked through for 200: the first member takes 36 bytes and later ones 37 with their comma, so
  // `s` grows 1, 37, 74, 111, 148, 185 and the loop stops, as 185 + 32 is not below 200. The pad's
  // opening makes 193, five 'x' make 198 and the closing two bytes give exactly 200. When the last
  // member leaves too little room, no 'x' is added and the result runs a few bytes over.
  std::string s = "{";
  char item[64];
  for (int i = 0; s.size() + 32 < size; ++i) {
    // 7919 shares no factor with 100000, so names do not repeat within the first 100000 members,
    // and they come out unsorted: 00000, 07919, 15838.
    std::snprintf(item, sizeof item, "%s\"member_%05d\":\"v%018d\"", i ? "," : "", (i * 7919) % 100000, i);
    s += item;
  }
  // A `size` of 33 or less yields no members, and a comma straight after the brace would not be
  // valid JSON.
  s += s.size() > 1 ? ",\"pad\":\"" : "\"pad\":\"";
  s.append(size > s.size() + 2 ? size - s.size() - 2 : 0, 'x');
  s += "\"}";
  return s;
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs this writable copy; only the finished
    // name goes into `path`.
    std::string t = (std::filesystem::temp_directory_path() / "qrln-readspeed-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) die("mkdtemp");
    path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// ---- quorlane ------------------------------------------------------------------------------

struct Quorlane {
  // Owned here. Pools handed out by create() belong to the caller, and main frees those of the
  // read sets before this client goes.
  qrln_client* client = nullptr;
  explicit Quorlane(const std::string& dir) {
    qrln_error* err = nullptr;
    if (qrln_client_new(dir.c_str(), &client, &err) != 0) die("client", err);
  }
  ~Quorlane() { qrln_client_free(client); }
  qrln_pool* create(const std::string& name, uint64_t size) const {
    qrln_pool* p = nullptr;
    qrln_error* err = nullptr;
    if (qrln_pool_create(client, name.c_str(), size, &p, &err) != 0) die("create", err);
    return p;
  }
};

// Used for filling the pools, inside the timed loops and in forked children, where a failure ends
// that child with status 1 and the parent sees it.
void append_json(qrln_pool* p, const std::string& json) {
  qrln_error* err = nullptr;
  uint64_t seq = 0;
  if (qrln_pool_append_json_seq(p, reinterpret_cast<const uint8_t*>(json.data()), json.size(), nullptr, 0, 0,
                                &seq, nullptr, &err) != 0) {
    die("append", err);
  }
}

// ---- peers ---------------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    sqlite3_busy_timeout(db, 60000);  // first: other processes may hold the database
    // WAL mode is recorded in the database file, but `synchronous` belongs to the connection, so
    // each opener has to set it again.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // An INTEGER PRIMARY KEY is the rowid: inserts that leave `seq` out of an empty table get 1,
    // 2, 3 and so on, which is what the select workload looks up.
    exec("CREATE TABLE IF NOT EXISTS m(seq INTEGER PRIMARY KEY, body BLOB)");
  }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  // The caller finalizes the statement, and does so before the connection closes: sqlite3_close
  // refuses while statements are still open.
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return st;
  }
  // SQLITE_STATIC makes SQLite read `body` where it lies, so it must stay unchanged until the step
  // is done. The reset readies the statement for the next bind. Outside an explicit BEGIN each
  // call is a transaction of its own.
  void insert(sqlite3_stmt* st, const std::string& body) const {
    sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
};

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // The map size is the ceiling for the whole database, here 1 GiB, and is set before the
    // environment is opened. With MDB_NOSYNC a commit does not wait for the disk.
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
        mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644) != 0) {
      die("lmdb open");
    }
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // MDB_INTEGERKEY compares keys as native integers, so a cursor walks them in numeric order;
    // put() must therefore pass a full 8-byte key. The handle becomes usable by later transactions
    // once this one commits.
    mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  // One transaction per value, so a timed put includes the begin and the commit, as a single
  // append does for the other side. An existing key would be overwritten.
  void put(uint64_t key, const std::string& value) const {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) die("lmdb txn");
    MDB_val k{sizeof key, &key};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0 || mdb_txn_commit(txn) != 0) die("lmdb put");
  }
};

// ---- measuring -----------------------------------------------------------------------------

// Nanoseconds per unit of each workload, one figure a round.
std::map<std::string, std::vector<double>> g_figures;
// Run in the order of registration, once a round. The names are also the keys of g_figures, so two
// workloads under one name would mix their figures.
std::vector<std::pair<std::string, std::function<double()>>> g_workloads;

void add(const std::string& name, std::function<double()> run) { g_workloads.emplace_back(name, std::move(run)); }

// Sorts a copy, leaving the figures in round order. at() throws on a name that was never measured,
// so a misspelt name in a goal stops the program instead of comparing with nothing.
double median(const std::string& name) {
  std::vector<double> v = g_figures.at(name);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `body` `n` times and returns nanoseconds per run.
template <class Body>
double per_run(size_t n, Body&& body) {
  // Only two clock reads surround the whole loop, so their cost is spread over `n` runs: 4096 runs
  // in 8.192 ms give 2000 ns each. Whatever a workload prepares before calling this is not
  // counted. `n` must not be 0.
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

// Keeps a result alive so that the work making it is not optimised away.
inline void keep(size_t v) { asm volatile("" : : "r"(v) : "memory"); }

struct Sized {
  // Part of the workload names; main spells the same labels again when it looks up the goals.
  const char* label;
  size_t size;
  size_t count;  // messages stored and read
};
// Counts fall as sizes grow, which bounds the data per round: about 0.8 MB, 20 MB and 24 MB.
constexpr Sized kReadSizes[] = {{"200 B", 200, 4096}, {"20 KB", 20000, 1024}, {"1 MB", 1000000, 24}};

// A read pool of `count` messages of `json`, and the same message texts in SQLite and LMDB.
struct ReadSet {
  // `pool` and `doc` are raw and freed at the end of main; the two peers' stores close themselves.
  qrln_pool* pool = nullptr;
  std::string message_text;  // what get_json hands out
  yyjson_doc* doc = nullptr;
  std::unique_ptr<Sqlite> sql;
  std::unique_ptr<Lmdb> lmdb;
  size_t count = 0;
};

void register_reads(const Quorlane& q, const TempDir& dir, const Sized& s, ReadSet& set) {
  const std::string json = object_of(s.size);
  const std::string tag = std::to_string(s.size);
  set.count = s.count;
  // Room for twice the messages with 4096 bytes to spare on each, so that none is overwritten and
  // sequences 1 to `count` stay readable. For the present sizes the 64 MiB floor decides: 20 KB
  // needs (20000 + 4096) * 1024 * 2, about 49 million bytes.
  set.pool = q.create("read" + tag, std::max<uint64_t>(64u << 20, (s.size + 4096) * s.count * 2));
  for (size_t i = 0; i < s.count; ++i) append_json(set.pool, json);
  qrln_buf buf{};
  qrln_error* err = nullptr;
  // The text is read back instead of reusing `json`, so that SQLite stores, and yyjson writes, the
  // message as the library returns it.
  if (qrln_pool_get_json(set.pool, 1, &buf, &err) != 0) die("get", err);
  set.message_text.assign(reinterpret_cast<char*>(buf.data), buf.len);
  qrln_buf_free(&buf);
  set.doc = yyjson_read(set.message_text.data(), set.message_text.size(), 0);
  if (set.doc == nullptr) die("yyjson read");
  set.sql = std::make_unique<Sqlite>(dir.path + "/read" + tag + ".db");
  // One transaction around the whole load; otherwise each insert would commit separately. This is
  // set-up and enters no figure.
  set.sql->exec("BEGIN");
  sqlite3_stmt* ins = set.sql->prepare("INSERT INTO m(body) VALUES(?)");
  for (size_t i = 0; i < s.count; ++i) set.sql->insert(ins, set.message_text);
  sqlite3_finalize(ins);
  set.sql->exec("COMMIT");
  set.lmdb = std::make_unique<Lmdb>(dir.path + "/lmdb" + tag);
  // The stored lite3 bytes, for the cursor: the same bytes as quorlane's lite3 stream reads.
  qrln_lite3_frame frame{};
  if (qrln_pool_get_lite3(set.pool, 1, &frame, &err) != 0) die("get lite3", err);
  // Copied out before the frame, which owns the payload, is freed.
  const std::string lite3(reinterpret_cast<char*>(frame.payload), frame.payload_len);
  qrln_lite3_frame_free(&frame);
  for (size_t i = 0; i < s.count; ++i) set.lmdb->put(i + 1, lite3);

  const std::string L = s.label;
  // The workloads run long after this function has returned, so they capture this pointer and not
  // the locals. `set` must stay where it is until the last round is over.
  ReadSet* p = &set;
  add("get_json " + L, [p] {
    // With `i` below `count` this visits sequences 1 to `count` once each, in order.
    return per_run(p->count, [p](size_t i) {
      qrln_buf b{};
      if (qrln_pool_get_json(p->pool, 1 + i % p->count, &b, nullptr) != 0) die("get");
      keep(b.len);
      qrln_buf_free(&b);
    });
  });
  add("yyjson write " + L, [p] {
    return per_run(p->count, [p](size_t) {
      size_t len = 0;
      // The document was parsed once during set-up, so the figure holds only the writing and its
      // allocation. yyjson's text is malloc'ed and goes back through free().
      char* text = yyjson_write(p->doc, 0, &len);
      keep(len);
      std::free(text);
    });
  });
  add("sqlite select " + L, [p] {
    sqlite3_stmt* st = p->sql->prepare("SELECT body FROM m WHERE seq=?");
    const double t = per_run(p->count, [&](size_t i) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(1 + i % p->count));
      if (sqlite3_step(st) != SQLITE_ROW) die("select");
      const int n = sqlite3_column_bytes(st, 0);
      // The row is copied to memory of our own because get_json also hands its caller a buffer to
      // keep and free. SQLite's column pointer is good only until the next step or reset.
      char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
      std::memcpy(copy, sqlite3_column_blob(st, 0), static_cast<size_t>(n));
      keep(static_cast<size_t>(copy[0]));
      std::free(copy);
      sqlite3_reset(st);
    });
    sqlite3_finalize(st);
    return t;
  });
  add("stream json " + L, [p] {
    qrln_stream* st = nullptr;
    // Opened anew each round and outside the timed loop. Any result but 1 from a later read ends
    // the program, so a short stream cannot pass for a fast one.
    if (qrln_stream_open(p->pool, 0, 0, p->count, 1, 60000, 1, &st, nullptr) != 0) die("stream");
    const double t = per_run(p->count, [st](size_t) {
      qrln_buf b{};
      if (qrln_stream_next(st, &b, nullptr) != 1) die("stream next");
      keep(b.len);
      qrln_buf_free(&b);
    });
    qrln_stream_free(st);
    return t;
  });
  add("sqlite scan " + L, [p] {
    // `seq` is the table's own key order, so this is a plain walk without a sort. The statement is
    // stepped from row to row and not reset, unlike the select above.
    sqlite3_stmt* st = p->sql->prepare("SELECT seq, body FROM m ORDER BY seq");
    const double t = per_run(p->count, [&](size_t) {
      if (sqlite3_step(st) != SQLITE_ROW) die("scan");
      const int n = sqlite3_column_bytes(st, 1);
      char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
      std::memcpy(copy, sqlite3_column_blob(st, 1), static_cast<size_t>(n));
      keep(static_cast<size_t>(copy[0]));
      std::free(copy);
    });
    sqlite3_finalize(st);
    return t;
  });
  // What follows exists for the 200 B size alone, so goals may ask for these names only with that
  // label; median() would throw for another.
  if (s.size != 200) return;
  add("lite3 stream copied " + L, [p] {
    qrln_stream* st = nullptr;
    if (qrln_stream_open(p->pool, 0, 0, p->count, 1, 60000, 1, &st, nullptr) != 0) die("stream");
    const double t = per_run(p->count, [st](size_t) {
      qrln_lite3_frame f{};
      if (qrln_lite3_stream_next(st, &f, nullptr) != 1) die("lite3 next");
      keep(f.payload_len);
      qrln_lite3_frame_free(&f);
    });
    qrln_stream_free(st);
    return t;
  });
  add("lite3 stream in place " + L, [p] {
    qrln_stream* st = nullptr;
    if (qrln_stream_open(p->pool, 0, 0, p->count, 1, 60000, 1, &st, nullptr) != 0) die("stream");
    const double t = per_run(p->count, [st](size_t) {
      qrln_lite3_view v{};
      if (qrln_lite3_stream_next_view(st, &v, nullptr) != 1) die("lite3 view");
      // Touches the last payload byte where it lies, without a copy. The check comes after the
      // use, so its cost is part of the figure and a result other than 1 ends the run.
      keep(v.payload[v.payload_len - 1]);
      if (qrln_lite3_stream_check(st, &v, nullptr) != 1) die("lite3 check");
    });
    qrln_stream_free(st);
    return t;
  });
  add("lmdb cursor " + L, [p] {
    MDB_txn* txn = nullptr;
    MDB_cursor* cur = nullptr;
    // LMDB's values point into the map and hold until the transaction ends, so one read
    // transaction spans the scan. Reading just the last byte matches the in-place stream workload.
    mdb_txn_begin(p->lmdb->env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, p->lmdb->dbi, &cur);
    MDB_val k, v;
    const double t = per_run(p->count, [&](size_t i) {
      if (mdb_cursor_get(cur, &k, &v, i == 0 ? MDB_FIRST : MDB_NEXT) != 0) die("cursor");
      keep(static_cast<const uint8_t*>(v.mv_data)[v.mv_size - 1]);
    });
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return t;
  });
}

// Appends of `size`-byte JSON; nanoseconds per append.
void register_appends(const Quorlane& q, const TempDir& dir) {
  // Static because the registered lambdas outlive this call; they capture only the size and the
  // count and find text and pool here.
  static std::map<size_t, std::string> texts;
  static std::map<size_t, qrln_pool*> pools;
  for (size_t size : {size_t{16384}, size_t{20000}, size_t{262144}, size_t{1048576}}) {
    texts[size] = object_of(size);
    // Small enough to wrap within a round: later rounds write pages already mapped, as a pool in
    // steady use does (and as LMDB reuses its pages).
    pools[size] = q.create("append" + std::to_string(size), 40u << 20);
    // Fewer appends of the large texts keep a round short: 512 of 16384 bytes and 32 of 262144
    // both write 8 MiB, 32 of 1048576 write 32 MiB.
    const size_t n = size >= 262144 ? 32 : 512;
    add("append_json " + std::to_string(size), [size, n] {
      const std::string& text = texts[size];
      qrln_pool* p = pools[size];
      return per_run(n, [&](size_t) { append_json(p, text); });
    });
  }
  static std::unique_ptr<Lmdb> lmdb;
  lmdb = std::make_unique<Lmdb>(dir.path + "/lmdb-put");
  // Keeps rising across rounds, so every put adds a new key at the end and none overwrites. Five
  // rounds store 2560 values of 20000 bytes, about 51 MB, well inside the 1 GiB map.
  static uint64_t key = 0;
  add("lmdb put 20000", [] {
    return per_run(512, [](size_t) { lmdb->put(++key, texts[20000]); });
  });
}

// `procs` processes appending `each` 200-byte messages at once; nanoseconds per message of all.
double processes_appending(const std::function<void(int)>& child, int procs) {
  int go[2];
  if (::pipe(go) != 0) die("pipe");
  std::vector<pid_t> pids;
  for (int i = 0; i < procs; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // The pipe is a starting gate: this read blocks until each copy of the write end is closed,
      // then returns 0. That is why every child closes its inherited copy first; one left open
      // would hold them all.
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // the start: the write end closes
      child(i);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  // Taken after the forks and before the gate opens, so process creation is not counted, but
  // opening the client and pool or the database in each child is.
  const auto t0 = Clock::now();
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that failed did less work and would make the figure look better, so any status but 0
    // ends the run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("appending child failed");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void register_processes(const Quorlane& q, const TempDir& dir) {
  constexpr int kEach = 4000;
  static const std::string text = object_of(200);
  static qrln_pool* pool = q.create("procs", 64u << 20);
  static std::string pool_dir = dir.path;
  // The scope below creates the table and closes the connection again before any fork; SQLite
  // connections must not be carried across one.
  static std::string db_path = dir.path + "/procs.db";
  { Sqlite init(db_path); }
  // Opens its own client and pool by name and does not use the parent's handles. It captures
  // nothing: all it needs is static or constant.
  auto quorlane_child = [](int) {
    qrln_client* c = nullptr;
    qrln_pool* p = nullptr;
    if (qrln_client_new(pool_dir.c_str(), &c, nullptr) != 0 || qrln_pool_open(c, "procs", &p, nullptr) != 0) {
      ::_exit(3);
    }
    for (int i = 0; i < kEach; ++i) append_json(p, text);
    qrln_pool_free(p);
    qrln_client_free(c);
  };
  // The same messages as stored lite3 bytes: little work outside the lock, so the lock's
  // hand-over shows.
  static std::string lite3;
  {
    qrln_lite3_frame frame{};
    // The pool is new, so this message gets sequence 1 and can be fetched back as the lite3 bytes
    // that the children append.
    append_json(pool, text);
    if (qrln_pool_get_lite3(pool, 1, &frame, nullptr) != 0) die("get lite3");
    lite3.assign(reinterpret_cast<char*>(frame.payload), frame.payload_len);
    qrln_lite3_frame_free(&frame);
  }
  auto lite3_child = [](int) {
    qrln_client* c = nullptr;
    qrln_pool* p = nullptr;
    if (qrln_client_new(pool_dir.c_str(), &c, nullptr) != 0 || qrln_pool_open(c, "procs", &p, nullptr) != 0) {
      ::_exit(3);
    }
    for (int i = 0; i < kEach; ++i) {
      uint64_t seq = 0;
      if (qrln_pool_append_lite3(p, reinterpret_cast<const uint8_t*>(lite3.data()), lite3.size(), 0, &seq, nullptr) != 0) {
        ::_exit(4);
      }
    }
    qrln_pool_free(p);
    qrln_client_free(c);
  };
  // Connects after the fork. Each insert commits by itself, and writers that meet a lock wait
  // under the busy timeout set in the constructor.
  auto sqlite_child = [](int) {
    Sqlite s(db_path);
    sqlite3_stmt* ins = s.prepare("INSERT INTO m(body) VALUES(?)");
    for (int i = 0; i < kEach; ++i) s.insert(ins, text);
    sqlite3_finalize(ins);
  };
  add("1 process appending", [=] { return processes_appending(quorlane_child, 1) / kEach; });
  // Divided by the messages of all processes together: 64 ms for 16 * 4000 messages is 1000 ns per
  // message.
  add("16 processes appending", [=] { return processes_appending(quorlane_child, 16) / (16.0 * kEach); });
  add("1 process appending lite3", [=] { return processes_appending(lite3_child, 1) / kEach; });
  add("16 processes appending lite3", [=] { return processes_appending(lite3_child, 16) / (16.0 * kEach); });
  add("sqlite 16 processes inserting", [=] { return processes_appending(sqlite_child, 16) / (16.0 * kEach); });
}

// Any `cmp` other than "<=" is taken as ">=". The verdict is only printed; a missed goal does not
// change the exit status.
void goal(const char* what, double ratio, const char* cmp, double limit) {
  const bool met = std::strcmp(cmp, "<=") == 0 ? ratio <= limit : ratio >= limit;
  std::printf("  %-58s %7.2fx  goal %s %.2fx  %s\n", what, ratio, cmp, limit, met ? "met" : "NOT met");
}

// A ratio of two medians, not a median of per-round ratios; above 1 means that `a` took longer.
double r(const std::string& a, const std::string& b) { return median(a) / median(b); }

}  // namespace

int main() {
  TempDir dir;
  // Declared after `dir`, so it is destroyed first: the client is gone before its directory is
  // removed.
  Quorlane q(dir.path);
  // The read workloads hold pointers to these elements, so the array must not be moved or resized.
  static ReadSet sets[std::size(kReadSizes)];
  for (size_t i = 0; i < std::size(kReadSizes); ++i) register_reads(q, dir, kReadSizes[i], sets[i]);
  register_appends(q, dir);
  register_processes(q, dir);
  for (int round = 0; round < kRounds; ++round) {
    // Each pass adds one figure to every name, so all of them have kRounds figures when median()
    // is first called.
    for (auto& [name, run] : g_workloads) g_figures[name].push_back(run());
  }
  std::printf("read_speed_bench: median of %d interleaved rounds, ns per message\n", kRounds);
  for (auto& [name, run] : g_workloads) std::printf("  %-40s %14.1f\n", name.c_str(), median(name));

  std::printf("goals (ratio = quorlane's time / the peer's, unless said otherwise)\n");
  for (const char* size : {"200 B", "20 KB", "1 MB"}) {
    const std::string s = size;
    goal(("JSON read vs yyjson write of the same data, " + s).c_str(), r("get_json " + s, "yyjson write " + s), "<=", 1.5);
  }
  goal("get_json 20 KB vs SQLite select", r("get_json 20 KB", "sqlite select 20 KB"), "<=", 2);
  goal("stream JSON 200 B vs SQLite scan", r("stream json 200 B", "sqlite scan 200 B"), "<=", 1);
  goal("stream JSON 20 KB vs SQLite scan", r("stream json 20 KB", "sqlite scan 20 KB"), "<=", 2);
  goal("get_json 1 MB vs SQLite select", r("get_json 1 MB", "sqlite select 1 MB"), "<=", 3);
  goal("stream JSON 1 MB vs SQLite scan", r("stream json 1 MB", "sqlite scan 1 MB"), "<=", 3);
  // Dividing by the size makes the two comparable: a ratio of 1 would mean that the cost grows in
  // step with the size, and more that large messages cost extra per byte.
  const double per_byte_16k = median("append_json 16384") / 16384;
  const double per_byte_1m = median("append_json 1048576") / 1048576;
  std::printf("  append_json per byte: %.2f ns at 16 KB, %.2f ns at 256 KB, %.2f ns at 1 MB\n", per_byte_16k,
              median("append_json 262144") / 262144, per_byte_1m);
  goal("append_json per byte, 1 MB / 16 KB", per_byte_1m / per_byte_16k, "<=", 1.5);
  goal("append_json 20 KB vs LMDB put of the same bytes", r("append_json 20000", "lmdb put 20000"), "<=", 2);
  goal("lite3 stream in place 200 B vs SQLite scan", r("lite3 stream in place 200 B", "sqlite scan 200 B"), "<=", 0.33);
  goal("lite3 stream in place 200 B vs LMDB cursor", r("lite3 stream in place 200 B", "lmdb cursor 200 B"), "<=", 1.5);
  goal("lite3 stream copied 200 B vs SQLite scan", r("lite3 stream copied 200 B", "sqlite scan 200 B"), "<=", 0.33);
  // Throughput ratios: the inverse of the time ratios.
  goal("16 processes' throughput / one process's", r("1 process appending", "16 processes appending"), ">=", 0.5);
  goal("16 processes' throughput / one process's, lite3", r("1 process appending lite3", "16 processes appending lite3"), ">=", 0.5);
  // The slower side goes first here: 3000 ns per message for SQLite against 1000 ns is three times
  // the throughput.
  goal("16 processes' throughput / SQLite's at 16", r("sqlite 16 processes inserting", "16 processes appending"), ">=", 2);
  // The pools are freed before the client, which goes when main returns.
  for (ReadSet& s : sets) {
    yyjson_doc_free(s.doc);
    qrln_pool_free(s.pool);
  }
  return 0;
}
