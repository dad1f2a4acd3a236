// Append-to-delivery latency of a follower in another process, at 1,000 appends a second:
// waking on the append against the fixed 50 ms poll, in one run. Each message carries the
// monotonic time taken just before its append; the follower notes the time after its next()
// has decoded the message to its JSON text, as qrln_stream_next does.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "msg/message_decode.h"
#include "msg/message_text.h"
#include "msg/stream.h"
#include "core/pool.h"
#include "quorlane.h"

namespace {

// The appender sends this many messages and the stream is opened with the same maximum, so a full
// run yields one latency for each.
constexpr uint64_t kMessages = 2000;
constexpr uint64_t kIntervalNs = 1000000;  // 1,000 messages a second

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The first call makes the directory and later calls return the same path, so main removes the
// directory that the runs used.
std::string scratch_dir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrln-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// The appender: one message a millisecond on a fixed schedule, through the C interface.
[[noreturn]] void run_appender(const std::string& dir, int start_fd) {
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  if (qrln_client_new(dir.c_str(), &client, nullptr) != 0 ||
      qrln_pool_open(client, "latency", &pool, nullptr) != 0) {
    _exit(2);
  }
  char go;
  if (read(start_fd, &go, 1) != 1) _exit(3);
  // The first deadline lies one interval ahead, so the appender sleeps before message 0 as well.
  const uint64_t start = now_ns() + kIntervalNs;
  for (uint64_t i = 0; i < kMessages; ++i) {
    // Each deadline is counted from the start and not from the last wake-up, so one late append
    // does not shift those after it. Message 3 is due at start + 3 ms even if message 2 went out
    // late.
    const uint64_t due = start + i * kIntervalNs;
    // A due time of 2,500,000,000 ns splits into 2 s and 500,000,000 ns.
    const timespec at{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
    // A signal can end the sleep early. The deadline is absolute, so calling again with the same
    // value waits only for what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    // The time is read after the sleep, so a late wake-up of the appender does not count as
    // delivery latency.
    const std::string json = "{\"t\":" + std::to_string(now_ns()) + "}";
    qrln_buf out{};
    if (qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                              nullptr, 0, 0, &out, nullptr) != 0) {
      _exit(4);
    }
    qrln_buf_free(&out);
  }
  qrln_pool_free(pool);
  qrln_client_free(client);
  // The forked child leaves through _exit, so it neither runs the parent's exit handlers nor
  // flushes stdio buffers copied from it.
  _exit(0);
}

// Takes the digits after the first "t": in the text; the 4 skips those four characters. Text
// without the field gives 0.
uint64_t field_t(const std::string& text) {
  const size_t at = text.find("\"t\":");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 4, nullptr, 10);
}

// Sorts the caller's vector in place and converts nanoseconds to microseconds. With 2,000 samples,
// p = 0.99 picks index 1980; the clamp keeps p = 1 inside the vector.
double percentile_us(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;
}

// Carries the poll run's figures to the wake run. Zero means that no poll run has finished, and
// the ratios are then left out.
double poll_p50 = 0, poll_p99 = 0;

void BM_FollowLatency(benchmark::State& state) {
  const bool wake = state.range(0) != 0;
  const std::string dir = scratch_dir();
  // An early return below skips the removal at the end of the loop, and the next run uses the same
  // path.
  std::filesystem::remove(dir + "/latency.quorlane");
  std::vector<uint64_t> latencies;
  for (auto _ : state) {
    qrln_client* client = nullptr;
    qrln_pool* created = nullptr;
    if (qrln_client_new(dir.c_str(), &client, nullptr) != 0 ||
        qrln_pool_create(client, "latency", 64 << 20, &created, nullptr) != 0) {
      state.SkipWithError("cannot create the pool");
      return;
    }
    qrln_pool_free(created);
    qrln_client_free(client);
    auto pool = qrl::Pool::open(dir + "/latency.quorlane");
    qrl::StreamOptions options;
    options.max = kMessages;
    options.timeout_ms = 60000;
    options.wake_on_append = wake;
    // The stream is open before the appender is forked and released, so the follower is in place
    // before message 0.
    auto stream = qrl::Stream::open(*pool, options);
    if (!stream.ok()) {
      state.SkipWithError("cannot open the stream");
      return;
    }
    // The pipe is a starting gate: the child opens its own client and pool, then blocks in read
    // until the parent writes one byte.
    int start[2];
    if (pipe(start) != 0) std::abort();
    const pid_t appender = fork();
    if (appender == 0) run_appender(dir, start[0]);
    if (write(start[1], "g", 1) != 1) std::abort();
    std::string text;
    for (;;) {
      auto got = stream->next([&text](const qrl::FrameRef& frame) -> qrl::Result<uint64_t> {
        QRLN_TRY_ASSIGN(qrl::Message message, qrl::message_from_frame(frame));
        text.clear();
        qrl::write_message_json(message, text);
        return field_t(text);
      });
      if (!got.ok() || !got->has_value()) break;
      // The clock is read once next() has returned, so decoding and rendering are counted.
      // CLOCK_MONOTONIC is shared by both processes, which makes the child's stamp comparable.
      latencies.push_back(now_ns() - **got);
    }
    int status = 0;
    waitpid(appender, &status, 0);
    close(start[0]);
    close(start[1]);
    std::filesystem::remove(dir + "/latency.quorlane");
  }
  if (latencies.size() < kMessages) state.SkipWithError("messages were lost");
  const double p50 = percentile_us(latencies, 0.50), p99 = percentile_us(latencies, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  if (!wake) {
    poll_p50 = p50;
    poll_p99 = p99;
  } else if (poll_p50 > 0) {
    // Above 1 means that waking is faster: 25,000 us polled over 50 us woken gives 500.
    state.counters["p50_poll_over_wake"] = poll_p50 / p50;
    state.counters["p99_poll_over_wake"] = poll_p99 / p99;
  }
}
// The poll first, so that the wake-up row can give its ratio against it.
BENCHMARK(BM_FollowLatency)->ArgName("wake")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
