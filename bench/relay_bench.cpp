// quorlane relay's throughput, pool to a JetStream stream on loopback, beside the NATS
// client's own rate for the same work: asynchronous publishes of the same payloads, with the
// same headers and the same bounded window, to the same kind of stream. One nats-server and a
// cluster of three (replicated stream), in one run; compare items_per_second of the pairs.
// The way back in (a stream into a new pool) beside the client's own ordered consumer reading
// the same stream without appending anything; the goal for it is 20,000 messages/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/nats_servers.h"
#include "quorlane.hpp"
#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr int kMessages = 20000;
constexpr int64_t kWindow = 2048;  // as the relay's

// One set-up: servers, a pool of kMessages and a stream made by the relay.
struct Rig {
  qrl::test_support::TempDir dir;
  std::unique_ptr<quorlane::cli_test::NatsServers> servers;
  std::vector<std::string> texts;
  int nodes = 0;
  int runs = 0;
};

int run_quorlane(std::vector<std::string> args) {
  args.insert(args.begin(), QUORLANE_CLI);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Its closing "relayed N messages" line would break up the table.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, QUORLANE_CLI, &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stopped explicitly at the end of main, before the client library shuts down.
std::map<int, std::unique_ptr<Rig>> rigs;

Rig& rig(int nodes) {
  std::unique_ptr<Rig>& r = rigs[nodes];
  if (r) return *r;
  r = std::make_unique<Rig>();
  r->nodes = nodes;
  r->servers = std::make_unique<quorlane::cli_test::NatsServers>(r->dir.path(), nodes);
  quorlane::Client client(r->dir.path());
  quorlane::Pool pool = client.create_pool("bench", 64u << 20);
  const std::string filler(160, 'x');
  for (int i = 0; i < kMessages; ++i) {
    r->texts.push_back(pool.append_json(
        "{\"n\":" + std::to_string(i) + ",\"kind\":\"order\",\"note\":\"" + filler + "\"}",
        {"bench", "t" + std::to_string(i % 7)}));
  }
  quorlane::Pool empty = client.create_pool("empty", 0);
  if (run_quorlane({"--dir", r->dir.path(), "relay", "empty", "--to", r->servers->url(0),
                    "--stream", "BENCH", "--replicas", std::to_string(nodes), "--once"}) != 0)
    throw std::runtime_error("cannot make the stream");
  if (run_quorlane({"--dir", r->dir.path(), "relay", "bench", "--to", r->servers->url(0),
                    "--stream", "BENCHIN", "--replicas", std::to_string(nodes), "--once"}) != 0)
    throw std::runtime_error("cannot fill the stream to read back");
  return *r;
}

// The whole stream BENCHIN into a new pool through `quorlane relay --from --once`.
void BM_RelayIn(benchmark::State& state) {
  Rig& r = rig(static_cast<int>(state.range(0)));
  quorlane::Client client(r.dir.path());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "in-" + std::to_string(++r.runs);
    client.create_pool(name, 64u << 20);
    state.ResumeTiming();
    if (run_quorlane({"--dir", r.dir.path(), "relay", "--from", r.servers->url(0), "--stream",
                      "BENCHIN", name, "--once"}) != 0) {
      state.SkipWithError("relay failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The same stream read by the client library's ordered consumer, nothing appended.
void BM_ClientOrderedRead(benchmark::State& state) {
  Rig& r = rig(static_cast<int>(state.range(0)));
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, r.servers->url(0).c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "BENCHIN";
    so.Ordered = true;
    natsSubscription* sub = nullptr;
    if (js_SubscribeSync(&sub, js, "BENCHIN.>", nullptr, &so, nullptr) != NATS_OK) {
      state.SkipWithError("cannot subscribe");
      break;
    }
    natsSubscription_SetPendingLimits(sub, 1 << 20, 256 << 20);
    for (int i = 0; i < kMessages; ++i) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 5000) != NATS_OK) {
        state.SkipWithError("stream ran dry");
        break;
      }
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// The whole pool through `quorlane relay --once`, under a new source each time.
void BM_Relay(benchmark::State& state) {
  Rig& r = rig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string source = "relay-" + std::to_string(++r.runs);
    if (run_quorlane({"--dir", r.dir.path(), "relay", "bench", "--to", r.servers->url(0),
                      "--stream", "BENCH", "--source", source, "--once"}) != 0) {
      state.SkipWithError("relay failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The same payloads and headers published by the client library itself.
void BM_ClientPublish(benchmark::State& state) {
  Rig& r = rig(static_cast<int>(state.range(0)));
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = kWindow;
  if (natsConnection_ConnectTo(&nc, r.servers->url(0).c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    const std::string source = "client-" + std::to_string(++r.runs);
    const std::string subject = "BENCH." + source;
    for (int i = 0; i < kMessages; ++i) {
      const std::string seq = std::to_string(i + 1);
      const std::string id = source + ":" + seq;
      natsMsg* msg = nullptr;
      natsMsg_Create(&msg, subject.c_str(), nullptr, r.texts[i].data(),
                     static_cast<int>(r.texts[i].size()));
      natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
      natsMsgHeader_Set(msg, "Quorlane-Seq", seq.c_str());
      natsMsgHeader_Set(msg, "Quorlane-Time", "2024-05-01T12:00:00.5Z");
      natsMsgHeader_Set(msg, "Quorlane-Tags", "[\"bench\",\"t1\"]");
      js_PublishMsgAsync(js, &msg, nullptr);
      natsMsg_Destroy(msg);
    }
    if (js_PublishAsyncComplete(js, nullptr) != NATS_OK) {
      state.SkipWithError("publishes unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

BENCHMARK(BM_Relay)->Arg(1)->Arg(3)->ArgName("nodes")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClientPublish)->Arg(1)->Arg(3)->ArgName("nodes")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RelayIn)->Arg(1)->Arg(3)->ArgName("nodes")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClientOrderedRead)->Arg(1)->Arg(3)->ArgName("nodes")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  rigs.clear();
  nats_Close();
  return status;
}
