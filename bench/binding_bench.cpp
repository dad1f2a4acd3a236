// The C side of the Python binding's comparison: the calls the binding makes for one append
// and one get, with the data and tags that bench/python_bench.py uses.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/notify.h"
#include "quorlane.h"

namespace {

// 200 bytes of data, as the Python benchmark sends it.
const std::string kData =
    R"({"count":184467,"labels":{"rack":"r12","zone":"a3"},"ok":true,"reading":21.375,)"
    R"("samples":[21.25,21.5,21.375,-0.5],"sensor":"temp-07","site":"north-hall","note":"xxxxxxxxxxxxxxxxxxxxxxxx"})";
const char* const kTags[] = {"bench", "sensor"};

struct Scratch {
  char dir[64] = "/tmp/qrln-binding-bench-XXXXXX";
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  Scratch() {
    if (::mkdtemp(dir) == nullptr) std::abort();
    if (qrln_client_new(dir, &client, nullptr) != 0) std::abort();
    if (qrln_pool_create(client, "b", 64u << 20, &pool, nullptr) != 0) std::abort();
  }
  ~Scratch() {
    qrln_pool_free(pool);
    // Appends posted the pool's named semaphore; the library leaves it for waiters.
    ::sem_unlink(qrl::semaphore_name_for_path(std::string(dir) + "/b.quorlane").data());
    qrln_client_free(client);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void append_json_seq(benchmark::State& state) {
  qrln_pool* pool = scratch().pool;
  for (auto _ : state) {
    qrln_buf out{};
    uint64_t seq = 0;
    if (qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(kData.data()), kData.size(),
                                  kTags, 2, QRLN_DURABILITY_FAST, &seq, &out, nullptr) != 0) {
      return state.SkipWithError("append failed");
    }
    qrln_buf_free(&out);
  }
}

void get_json(benchmark::State& state) {
  qrln_pool* pool = scratch().pool;
  struct qrln_pool_info info;
  if (qrln_pool_info(pool, &info, nullptr) != 0 || info.message_count == 0) {
    return state.SkipWithError("no messages");
  }
  uint64_t seq = info.oldest_seq;
  for (auto _ : state) {
    qrln_buf out{};
    if (qrln_pool_get_json(pool, seq, &out, nullptr) != 0) return state.SkipWithError("get failed");
    qrln_buf_free(&out);
    seq = seq == info.newest_seq ? info.oldest_seq : seq + 1;
  }
}

BENCHMARK(append_json_seq)->MinTime(0.2);
BENCHMARK(get_json)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
