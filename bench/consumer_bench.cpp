// Durable consumers, with their peers measured in the same run, figures printed beside goals:
//   - one puller's next + ack per message, beside Redis Streams' XREADGROUP (COUNT 1) + XACK
//     over a unix socket and beside a SQLite table used as a queue (a position row updated per
//     message);
//   - messages per second of 1, 2, 4 and 8 puller processes spending 20 us on each message;
//   - an append's cost with nobody pulling and with 8 consumers pulling.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorlane.h"

#ifdef QRLN_BENCH_SQLITE
#include <sqlite3.h>
#endif
#ifdef QRLN_BENCH_REDIS
#include "redis_peer.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Ends the process, so callers go on as if the call had succeeded. A null error, or one without a
// message, prints as an empty string. std::exit does not unwind the stack, so a forked puller that
// dies here does not run the destructor of main's Scratch and remove the directory under the
// others.
void die(const char* what, qrln_error* err) {
  std::fprintf(stderr, "consumer_bench: %s: %s\n", what, err != nullptr && err->message ? err->message : "");
  std::exit(1);
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/qrln-consumer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::exit(1);
    // mkdtemp rewrites the X's in place, which is why the template is a writable array and the
    // path is read from it afterwards.
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// An array and not a pointer, so that sizeof gives its length: 34 with the closing NUL, hence the
// "- 1" wherever 33 bytes are sent.
const char kPayload[] = "{\"id\":12345,\"item\":\"tea\",\"qty\":2}";

// Fills the pool before any clock starts, so the cost of these appends stays out of the pull
// figures. With `messages` 0 the pool is returned empty. The caller frees it.
qrln_pool* make_pool(qrln_client* client, const std::string& name, uint64_t messages) {
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  if (qrln_pool_create(client, name.c_str(), 64u << 20, &pool, &err) != 0) die("create pool", err);
  for (uint64_t i = 0; i < messages; ++i) {
    if (qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(kPayload), sizeof kPayload - 1,
                                  nullptr, 0, QRLN_DURABILITY_FAST, nullptr, nullptr, &err) != 0) {
      die("append", err);
    }
  }
  return pool;
}

qrln_consumer* open_consumer(qrln_pool* pool, const char* name) {
  qrln_consumer_options o;
  qrln_consumer_options_init(&o);
  qrln_consumer* c = nullptr;
  qrln_error* err = nullptr;
  if (qrln_consumer_open(pool, name, &o, 1, &c, &err) != 0) die("open consumer", err);
  return c;
}

// Pulls with next (JSON text, as a worker would read it) and acks until nothing is left within
// `idle_ms`, spending `work_ns` on each message; returns the number handled and, through
// `last_ack`, when the last one was acknowledged.
uint64_t pull(qrln_consumer* c, uint64_t work_ns, uint64_t idle_ms, Clock::time_point* last_ack = nullptr) {
  uint64_t n = 0;
  for (;;) {
    qrln_buf buf{};
    qrln_delivery d{};
    qrln_error* err = nullptr;
    // Negative is an error, zero means nothing arrived within `idle_ms`, and anything else is a
    // message in `buf` with its number in `d`.
    const int32_t rc = qrln_consumer_next(c, idle_ms, 1, &buf, &d, &err);
    if (rc < 0) die("next", err);
    if (rc == 0) return n;
    if (work_ns != 0) {
      // Spins instead of sleeping: a sleep may overrun by more than the 20 us asked for, and the
      // work is meant to occupy a CPU.
      const auto until = Clock::now() + std::chrono::nanoseconds(work_ns);
      while (Clock::now() < until) {
      }
    }
    qrln_buf_free(&buf);
    if (qrln_consumer_ack(c, d.seq, &err) != 0) die("ack", err);
    // Written after each ack and left alone when nothing was pulled, so the caller's initial value
    // stands for a puller that got no message.
    if (last_ack != nullptr) *last_ack = Clock::now();
    ++n;
  }
}

double quorlane_next_ack_ns(qrln_client* client, uint64_t n) {
  qrln_pool* pool = make_pool(client, "one", n);
  qrln_consumer* c = open_consumer(pool, "one");
  const auto start = Clock::now();
  // With no idle time the pull ends at the first empty answer; that one extra call is timed too,
  // spread over all the messages.
  const uint64_t got = pull(c, 0, 0);
  const double per = ns_since(start) / static_cast<double>(got);
  qrln_consumer_free(c);
  qrln_pool_free(pool);
  return per;
}

#ifdef QRLN_BENCH_SQLITE
// Returns -1 when the database cannot be opened, which ratio_goal and main take as "not
// available". Sequence numbers start at 1 in the new table, so the initial position 0 lies just
// before the first message.
double sqlite_queue_ns(const std::string& dir, uint64_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/queue.db").c_str(), &db) != SQLITE_OK) return -1;
  // The durability of quorlane's default appends and acks: no flush.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
               "CREATE TABLE messages(seq INTEGER PRIMARY KEY, body BLOB);"
               "CREATE TABLE position(name TEXT PRIMARY KEY, seq INTEGER);"
               "INSERT INTO position VALUES('one', 0);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages(body) VALUES(?)", -1, &insert, nullptr);
  // One transaction around the whole fill; otherwise each insert would commit by itself. This part
  // is not timed.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    // SQLITE_STATIC tells SQLite not to copy the bytes, which is allowed because kPayload lives as
    // long as the program.
    sqlite3_bind_blob(insert, 1, kPayload, sizeof kPayload - 1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* next = nullptr;
  sqlite3_stmt* move = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT seq, body FROM messages WHERE seq > (SELECT seq FROM position WHERE "
                     "name = 'one') ORDER BY seq LIMIT 1",
                     -1, &next, nullptr);
  sqlite3_prepare_v2(db, "UPDATE position SET seq = ? WHERE name = 'one'", -1, &move, nullptr);
  const auto start = Clock::now();
  uint64_t got = 0;
  std::string copy;
  while (sqlite3_step(next) == SQLITE_ROW) {
    const int64_t seq = sqlite3_column_int64(next, 0);
    // The blob pointer is valid only until the statement is stepped, reset or finalized, so the
    // body is copied before the reset.
    copy.assign(static_cast<const char*>(sqlite3_column_blob(next, 1)), sqlite3_column_bytes(next, 1));
    // The reset makes the next step run the query again and read the moved position; without it
    // LIMIT 1 would end the loop after one message.
    sqlite3_reset(next);
    sqlite3_bind_int64(move, 1, seq);
    // Outside BEGIN and COMMIT each update is a transaction of its own, the counterpart of one ack
    // per message.
    sqlite3_step(move);
    sqlite3_reset(move);
    ++got;
  }
  const double per = ns_since(start) / static_cast<double>(std::max<uint64_t>(got, 1));
  // Statements go before the connection: sqlite3_close refuses to close while any is left.
  sqlite3_finalize(insert);
  sqlite3_finalize(next);
  sqlite3_finalize(move);
  sqlite3_close(db);
  return per;
}
#endif

#ifdef QRLN_BENCH_REDIS
double redis_group_ns(const std::string& dir, uint64_t n) {
  qrl::bench::RedisServer server;
  if (!server.start(dir)) return -1;
  redisContext* c = server.connect();
  if (c == nullptr) return -1;
  for (uint64_t i = 0; i < n; ++i) {
    if (!qrl::bench::redis_xadd(c, "[]", kPayload)) return -1;
  }
  // Starting the group at 0 makes it deliver the entries already added; starting at $ would skip
  // them all.
  freeReplyObject(redisCommand(c, "XGROUP CREATE messages g 0"));
  const auto start = Clock::now();
  uint64_t got = 0;
  for (;;) {
    // The ">" asks for entries not yet delivered to the group. There is no BLOCK, so a drained
    // stream answers with nil at once, which is not an array and ends the loop.
    auto* reply = static_cast<redisReply*>(
        redisCommand(c, "XREADGROUP GROUP g c1 COUNT 1 STREAMS messages >"));
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) {
      if (reply != nullptr) freeReplyObject(reply);
      break;
    }
    // [[stream, [[id, fields]]]]
    const redisReply* entry = reply->element[0]->element[1]->element[0];
    // The id points into the reply, so it is copied before the reply is freed and then sent back
    // in XACK.
    const std::string id(entry->element[0]->str, entry->element[0]->len);
    freeReplyObject(reply);
    freeReplyObject(redisCommand(c, "XACK messages g %s", id.c_str()));
    ++got;
  }
  const double per = ns_since(start) / static_cast<double>(std::max<uint64_t>(got, 1));
  redisFree(c);
  return per;
}
#endif

// Messages per second of `pullers` processes sharing one consumer, each spending 20 us a message:
// from the start signal to the last acknowledgement of any of them (the steady clock is the
// machine's, the same in every process).
double group_rate(qrln_client* client, const std::string& name, int pullers, uint64_t n) {
  qrln_pool* pool = make_pool(client, name, n);
  // Opened once and freed before the fork; every child then opens a handle of its own under the
  // same name.
  qrln_consumer_free(open_consumer(pool, "group"));
  // `ready` carries a byte from each child once its consumer is open, `go` a byte to each child to
  // start it, and `done` each child's last ack time.
  int ready[2], go[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0) std::exit(1);
  std::vector<pid_t> pids;
  for (int i = 0; i < pullers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      qrln_consumer* c = open_consumer(pool, "group");
      char byte = 1;
      // Children leave through _exit, which skips the exit handlers and stdio buffers copied from
      // the parent; a normal exit could print its pending rows again.
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
      Clock::time_point last = Clock::now();
      // The 200 ms of waiting at the end does not lower the rate, since `last` stops at the final
      // ack.
      pull(c, 20000, 200, &last);
      const int64_t at = last.time_since_epoch().count();
      // Eight bytes are far below PIPE_BUF, so writes of several children to the one pipe cannot
      // interleave.
      if (::write(done[1], &at, sizeof at) != static_cast<ssize_t>(sizeof at)) ::_exit(2);
      qrln_consumer_free(c);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  char byte;
  for (int i = 0; i < pullers; ++i) {
    if (::read(ready[0], &byte, 1) != 1) std::exit(1);
  }
  const auto start = Clock::now();
  // One byte per puller, and each child reads exactly one, so a single write releases them all.
  const std::string bytes(static_cast<size_t>(pullers), 'g');
  if (::write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
  int64_t end = start.time_since_epoch().count();
  for (int i = 0; i < pullers; ++i) {
    int64_t at = 0;
    if (::read(done[0], &at, sizeof at) != static_cast<ssize_t>(sizeof at)) std::exit(1);
    end = std::max(end, at);
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) ::close(fd);
  qrln_pool_free(pool);
  // Ticks become seconds through the clock's own period: with nanosecond ticks, 500,000,000 of
  // them are 0.5 s, and 5000 messages in that time give 10,000 per second.
  const double seconds = static_cast<double>(end - start.time_since_epoch().count()) * Clock::period::num /
                         Clock::period::den;
  return static_cast<double>(n) / seconds;
}

// Mean append time over `n` appends, with `pullers` processes pulling from a consumer of the
// pool meanwhile.
double append_ns(qrln_client* client, const std::string& name, int pullers, uint64_t n) {
  qrln_pool* pool = make_pool(client, name, 0);
  qrln_consumer_free(open_consumer(pool, "group"));
  std::vector<pid_t> pids;
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  for (int i = 0; i < pullers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      qrln_consumer* c = open_consumer(pool, "group");
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      // Loops without end, since pull returns after each idle second; the parent stops these
      // children with SIGKILL once its appends are timed.
      for (;;) pull(c, 0, 1000);
    }
    pids.push_back(pid);
  }
  char byte;
  for (int i = 0; i < pullers; ++i) {
    // Timing waits until every puller has its consumer open. With 0 pullers this loop and the fork
    // loop do nothing, which gives the quiet figure.
    if (::read(ready[0], &byte, 1) != 1) std::exit(1);
  }
  qrln_error* err = nullptr;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    if (qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(kPayload), sizeof kPayload - 1,
                                  nullptr, 0, QRLN_DURABILITY_FAST, nullptr, nullptr, &err) != 0) {
      die("append", err);
    }
  }
  const double per = ns_since(start) / static_cast<double>(n);
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  qrln_pool_free(pool);
  return per;
}

void row(const char* what, double value, const char* unit, const std::string& goal) {
  std::printf("%-58s %12.1f %-6s %s\n", what, value, unit, goal.c_str());
}

// Lower is better. A peer of zero or less did not run and gets no verdict. For example, 400 ns
// against 10,000 ns with limit 0.05 prints 0.040x and "met".
std::string ratio_goal(double mine, double peer, double limit, const char* peer_name) {
  if (peer <= 0) return std::string("(") + peer_name + " not available)";
  char text[160];
  std::snprintf(text, sizeof text, "%.3fx %s  (goal <= %.2fx: %s)", mine / peer, peer_name, limit,
                mine / peer <= limit ? "met" : "NOT met");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  // Declared first, so the directory is removed on return, after the client has been freed.
  Scratch scratch;
  qrln_client* client = nullptr;
  if (qrln_client_new(scratch.dir.c_str(), &client, nullptr) != 0) return 1;
  std::printf("consumer_bench: %llu messages per row, %ld CPUs\n", static_cast<unsigned long long>(n),
              ::sysconf(_SC_NPROCESSORS_ONLN));

  const double mine = quorlane_next_ack_ns(client, n);
  // Stays -1 for a peer that is not compiled in; the peer functions return the same when theirs
  // cannot start.
  double redis = -1, sqlite = -1;
#ifdef QRLN_BENCH_REDIS
  redis = redis_group_ns(scratch.dir, n);
#endif
#ifdef QRLN_BENCH_SQLITE
  sqlite = sqlite_queue_ns(scratch.dir, n);
#endif
  row("next + ack, one puller", mine, "ns/msg", ratio_goal(mine, redis, 0.05, "Redis"));
  row("", mine, "ns/msg", ratio_goal(mine, sqlite, 0.25, "SQLite"));
  if (redis > 0) row("Redis XREADGROUP COUNT 1 + XACK (unix socket)", redis, "ns/msg", "peer");
  if (sqlite > 0) row("SQLite queue: next row + position update", sqlite, "ns/msg", "peer");

  // A quarter of the messages, but at least 2000: 20,000 gives 5000, while 4000 gives 2000 and not
  // 1000.
  const uint64_t group_n = std::max<uint64_t>(n / 4, 2000);
  double one = 0;
  // 1 must come first: its rate is the divisor of every row, its own included.
  for (int pullers : {1, 2, 4, 8}) {
    // Each count gets its own pool, group1 to group8, so every run starts with a full, unread one.
    const double rate = group_rate(client, "group" + std::to_string(pullers), pullers, group_n);
    if (pullers == 1) one = rate;
    char what[80], goal[80] = "";
    std::snprintf(what, sizeof what, "%d puller%s at 20 us a message", pullers, pullers == 1 ? "" : "s");
    std::snprintf(goal, sizeof goal, "%.2fx one%s", rate / one,
                  pullers == 8 ? (rate / one >= 6 ? "  (goal >= 6x: met)" : "  (goal >= 6x: NOT met)") : "");
    row(what, rate, "msg/s", goal);
  }

  const double quiet = append_ns(client, "append0", 0, n);
  const double busy = append_ns(client, "append8", 8, n);
  row("append, nobody pulling", quiet, "ns", "");
  char goal[96];
  // No verdict is computed here; the ratio is printed for the reader to judge.
  std::snprintf(goal, sizeof goal, "%.2fx alone  (goal: unchanged within noise)", busy / quiet);
  row("append, 8 consumers pulling", busy, "ns", goal);
  qrln_client_free(client);
  return 0;
}
