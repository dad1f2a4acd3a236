// Appends from several processes at once on one pool, beside SQLite, Redis Streams and the floor
// of one append doing the same, and the memory of filling a 256 MiB pool in a fresh process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "message_fixtures.h"
#include "quorlane.h"

namespace {

using namespace qrl::bench;
using Clock = std::chrono::steady_clock;

// ---- Several processes -----------------------------------------------------------------------

struct ProcFigures {
  double seconds = -1;  // negative when a child failed
  long minor_faults = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

// What the waited-for children have used so far.
ProcFigures children_usage() {
  // RUSAGE_CHILDREN sums over all children already waited for since the process began, so one
  // reading says little. run_round subtracts a reading taken before the forks from one taken after
  // the waits.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {0, usage.ru_minflt, sec(usage.ru_utime), sec(usage.ru_stime)};
}

// Forks `procs` children that each set up (untimed), wait for a common start and then make
// kProcAppends appends; measures the wall time from the start until the last child exits, and
// the page faults of the children (setup included).
template <class Setup>
ProcFigures run_round(int procs, Setup& setup) {
  // Each child writes one byte to `ready` when its setup is done. Nothing is ever written to `go`:
  // closing its last write end gives end of file to all readers at once, which is the common
  // start.
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  const ProcFigures before = children_usage();
  // A fork copies unflushed stdio buffers, so they are emptied first, or a child that flushed
  // would print the parent's pending text again.
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    // The child must close its inherited copy of go[1]. While any process holds that end open,
    // read on go[0] blocks instead of reporting end of file, and no child would start.
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Setup runs after the fork, so clients, connections and mappings belong to this child
      // alone. The child leaves through _exit, which runs no destructors or exit handlers, so
      // objects copied from the parent are not torn down here.
      auto work = setup();  // returns a callable making one append, or nothing on failure
      char c = 'r';
      if (!work || ::write(ready[1], &c, 1) != 1) ::_exit(2);
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // the parent closes its end to start all
      for (int i = 0; i < kProcAppends; ++i) {
        if (!(*work)()) ::_exit(1);
      }
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  int arrived = 0;
  while (arrived < procs && ::read(ready[0], &c, 1) == 1) ++arrived;
  // With every child's byte counted, setup is over and stays out of the wall time. The clock is
  // read before go[1] is closed, so waking the children is part of what is measured.
  const auto start = Clock::now();
  ::close(go[1]);
  bool ok = arrived == procs && static_cast<int>(children.size()) == procs;
  // waitpid runs for every child, even once `ok` is false, so no zombie is left. Waiting is also
  // what adds a child's usage to RUSAGE_CHILDREN, so the second reading has to come after this
  // loop.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(ready[0]);
  if (!ok) return {};
  const ProcFigures after = children_usage();
  return {seconds, after.minor_faults - before.minor_faults, after.user_seconds - before.user_seconds,
          after.system_seconds - before.system_seconds};
}

// The fastest of kProcRounds rounds: single rounds on a shared machine vary a lot.
template <class Setup>
ProcFigures run_processes(int procs, Setup setup) {
  // `best` starts with seconds at -1, so the first good round always replaces it. The figures are
  // kept as a set: faults and CPU times are those of the fastest round, not the lowest of each.
  ProcFigures best;
  for (int round = 0; round < kProcRounds; ++round) {
    ProcFigures f = run_round(procs, setup);
    if (f.seconds < 0) return f;
    if (best.seconds < 0 || f.seconds < best.seconds) best = f;
  }
  return best;
}

void report_processes(benchmark::State& state, ProcFigures figures, int procs) {
  if (figures.seconds < 0) return state.SkipWithError("a child failed");
  state.SetIterationTime(figures.seconds);
  const double messages = static_cast<double>(procs) * kProcAppends;
  state.counters["ns/msg"] = figures.seconds * 1e9 / messages;
  state.counters["faults/msg"] = static_cast<double>(figures.minor_faults) / messages;
  state.counters["user_ns/msg"] = figures.user_seconds * 1e9 / messages;
  state.counters["sys_ns/msg"] = figures.system_seconds * 1e9 / messages;
}

void BM_ProcsAppendJson(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string name = "procs-" + std::to_string(procs);
  // The pool is created and filled once in the parent, 64 MiB in size, and all rounds append to
  // it. Children share only its path and open it through clients of their own.
  qrln_pool* pool = create_pool(name, 64u << 20);
  if (pool == nullptr || !fill_until_wrapped(pool, data_of(200))) {
    return state.SkipWithError("no pool");
  }
  const std::string path = pool_path(name);
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [&path] {
      // Holds plain pointers and has no destructor, so copying it out of the lambda is harmless.
      // The handles last until the child exits.
      struct Appender {
        qrln_client* client = nullptr;
        qrln_pool* pool = nullptr;
        bool operator()() const { return append_json(pool, data_of(200)); }
      };
      // The optional is engaged first so that both calls can write into the object in place.
      // Resetting it on failure is how setup tells run_round to exit with status 2 before any
      // append.
      std::optional<Appender> a(Appender{});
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
  open_db(path);  // creates the table once, before the children race for it
  for (auto _ : state) {
    ProcFigures figures = run_processes(procs, [&path] {
      struct Inserter {
        std::shared_ptr<Db> db;
        bool operator()() const { return db_insert(*db, data_of(200)); }
      };
      // Each child opens its own connection, because SQLite does not allow a connection to be
      // carried across a fork. The shared_ptr keeps it open for as long as the returned callable
      // lives.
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
      // Connecting in the child gives each process its own socket; on a shared one, requests and
      // replies would mix. The deleter tests for null because a shared_ptr built from a null
      // pointer and a deleter still calls that deleter.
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
  // `owner` must outlive the loop, since the children of each round open the file by its path.
  // Their inherited copy of it is never destroyed, thanks to _exit, so the semaphore survives from
  // round to round.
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
      std::optional<Floor> f(Floor{std::make_shared<qrl::bench::AppendFloor>()});
      if (!f->f->open(path)) f.reset();
      return f;
    });
    report_processes(state, figures, procs);
  }
}

// ---- Memory of filling a 256 MiB pool, in a fresh process -----------------------------------

struct FillFigures {
  // hwm_kib is the peak over the life of the process; the other sizes are readings taken after the
  // last append.
  long hwm_kib = 0, rss_kib = 0, anon_kib = 0, file_kib = 0, shmem_kib = 0;
  long messages = 0;
  double seconds = 0;
};

// Finds a line such as "VmHWM:    2048 kB" and returns 2048: atol skips the blanks and stops
// before the unit. Requiring the colon right after the name keeps a longer field with the same
// beginning from matching. Gives -1 if the file or the field is missing.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

// Runs in the child started by measure_fill: fills a new 256 MiB pool in `dir` until it wraps.
int fill_child(const char* dir) {
  // main comes here before make_fixtures, so the directory and the client in env() have to be set
  // by hand.
  env().dir = dir;
  if (qrln_client_new(dir, &env().client, nullptr) != 0) return 1;
  qrln_pool* pool = create_pool("fill", kFillPoolSize);
  if (pool == nullptr) return 1;
  const std::string& data = data_of(200);
  const auto start = Clock::now();
  long n = 0;
  for (;;) {
    if (!append_json(pool, data)) return 1;
    // Only every 4096th append looks up message 1, to keep the probe's cost out of the timing. A
    // failed lookup is taken to mean that the message was overwritten, so the count is a multiple
    // of 4096 and can pass the wrap by up to 4095 messages.
    if (++n % 4096 == 0) {
      qrln_lite3_frame frame{};
      if (qrln_pool_get_lite3(pool, 1, &frame, nullptr) != 0) break;
      qrln_lite3_frame_free(&frame);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The parent parses these seven values by position, so their order must match the sscanf in
  // measure_fill, and nothing else may be printed to stdout before them. They are read while the
  // pool is still open, so its mapped pages count.
  std::printf("%ld %ld %ld %ld %ld %ld %.3f\n", status_kib("VmHWM"), status_kib("VmRSS"),
              status_kib("RssAnon"), status_kib("RssFile"), status_kib("RssShmem"), n, seconds);
  qrln_pool_free(pool);
  qrln_client_free(env().client);
  // Named semaphores outlive the process, and this path never reaches remove_fixtures.
  for (const std::string& s : env().semaphores) ::sem_unlink(s.c_str());
  return 0;
}

// A fresh process (fork and exec of this binary) so that the peak is the fill's own, not that
// of the benchmarks before it.
std::optional<FillFigures> measure_fill(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  std::fflush(nullptr);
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
  // The parent's write end is closed by now, or the loop below would never see end of file.
  // Reading to the end before waitpid also means that the child cannot block on a full pipe.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  FillFigures f;
  // A failed exec ends with status 127 and so lands here too, as does output with fewer than seven
  // values.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %ld %ld %ld %ld %lf", &f.hwm_kib, &f.rss_kib, &f.anon_kib,
                  &f.file_kib, &f.shmem_kib, &f.messages, &f.seconds) != 7) {
    return std::nullopt;
  }
  return f;
}

// Set by BM_Fill and read by the summary, which leaves out its last section when this is empty, as
// after a filter that skips the benchmark.
std::optional<FillFigures> g_fill;
const char* g_self = "/proc/self/exe";

void BM_Fill(benchmark::State& state) {
  for (auto _ : state) {
    g_fill = measure_fill(g_self);
    if (!g_fill) return state.SkipWithError("the filling process failed");
    state.SetIterationTime(g_fill->seconds);
    state.counters["peak_MiB"] = static_cast<double>(g_fill->hwm_kib) / 1024.0;
    state.counters["anon_MiB"] = static_cast<double>(g_fill->anon_kib) / 1024.0;
  }
}

// ---- Summary ---------------------------------------------------------------------------------

std::vector<Goal> g_goals;  // filled beside each benchmark as it is registered

// The names looked up here must match those given in register_benchmarks, with the process count
// after the slash. `us` turns 2500 ns into 2.5 and a missing value into -1.
void print_summary(const SummaryReporter& s, const std::optional<FillFigures>& fill) {
  auto us = [](std::optional<double> v) { return v ? *v / 1000.0 : -1.0; };
  auto procs_ns = [&s](const char* bench, const char* procs) {
    return s.counter(std::string(bench) + "/" + procs, "ns/msg");
  };

  std::printf("\nPer message (200-byte data, two tags), best run, microseconds (-1: not run):\n");
  std::printf("  wall time per message with N processes appending at once (page faults/msg):\n");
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

  std::printf("\nGoals (time ratio ours / peer, same run, 200-byte message unless said):\n");
  print_goals(s, g_goals);

  std::printf("\nRatios of the separate runs above:\n");
  for (const char* procs : {"1", "4"}) {
    // The two values follow the order of the label. A first ratio above 1 means that SQLite took
    // longer per message; the second shows how far an append is above the floor with the same
    // message work.
    std::string label = std::string(procs) + " process(es): sqlite / qrln";
    print_ratio(label.c_str(), procs_ns("procs_sqlite_insert", procs),
                procs_ns("procs_append_json", procs), "", 0, false);
    label = std::string(procs) + " process(es): qrln / (floor + message work)";
    print_ratio(label.c_str(), procs_ns("procs_append_json", procs),
                procs_ns("procs_floor_json", procs), "", 0, false);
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
  // One iteration is enough because run_processes repeats the rounds itself. Manual time is needed
  // since the library's own clock would count forks, setup and the slower rounds.
  const auto procs = [](const char* name, void (*fn)(benchmark::State&), std::optional<Goal> goal) {
    benchmark::RegisterBenchmark(name, fn)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    if (goal) g_goals.push_back(*goal);
  };
  procs("procs_append_json", BM_ProcsAppendJson, std::nullopt);
  procs("procs_floor", BM_ProcsFloor, std::nullopt);
  procs("procs_floor_json", BM_ProcsFloorJson, std::nullopt);
  procs("procs_sqlite_insert", BM_ProcsSqliteInsert,
        Goal{"json append, 4 processes, vs sqlite (4 processes)", "procs_append_json/4",
             "procs_sqlite_insert/4", "<= 0.5x", 0.5});
  procs("procs_redis_xadd", BM_ProcsRedisXadd,
        Goal{"json append, 4 processes, vs redis XADD (4 clients)", "procs_append_json/4",
             "procs_redis_xadd/4", "<= 0.5x", 0.5, true});
  benchmark::RegisterBenchmark("fill_256MiB", BM_Fill)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Must stay ahead of make_fixtures: the child is this same binary, and fixtures built here would
  // add to the peak memory it is started to measure.
  if (argc == 3 && std::strcmp(argv[1], "--fill-child") == 0) return fill_child(argv[2]);

  if (!make_fixtures(true)) return 1;
  const bool ran = run_and_report(argc, argv, register_benchmarks,
                                  [](const SummaryReporter& s) { print_summary(s, g_fill); });
  remove_fixtures();
  return ran ? 0 : 1;
}
