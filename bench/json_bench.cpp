// Reading and writing message data JSON, against yyjson doing the same on the same text.
#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <cstdlib>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace {

using qrl::JsonValue;

// About 200 bytes: a typical small message.
std::string small_text() {
  return R"({"sensor":"temp-07","site":"north-hall","reading":21.375,"unit":"C","ok":true,)"
         R"("count":184467,"samples":[21.25,21.5,21.375,-0.5],"labels":{"zone":"a3","rack":"r12"},)"
         R"("note":"steady \"nominal\"\treading"})";
}

// About 10 KiB: many records with mixed values.
std::string large_text() {
  std::string s = R"({"batch":"b-2024-02-29","items":[)";
  // Records are added until the text reaches 10,080 bytes, which leaves room for the last record's
  // overshoot and the closing members.
  for (int i = 0; s.size() < 10 * 1024 - 160; ++i) {
    if (i) s += ',';
    // Record 8 has id 100296, price 8.25, ratio 1e-3 and active false. In the raw string, \n stays
    // a backslash and an n, so readers have an escape to decode.
    s += R"({"id":)" + std::to_string(100000 + i * 37) + R"(,"name":"item number )" + std::to_string(i) +
         R"(","price":)" + std::to_string(i) + ".25" + R"(,"ratio":)" + std::to_string(i % 7) + "e-3" +
         R"(,"tags":["x","y\n"],"active":)" + (i % 2 ? "true" : "false") + "}";
  }
  s += R"(],"total":-1234567,"done":null})";
  return s;
}

// Both texts are built once and live until exit, so the references that the benchmarks hold stay
// valid.
const std::string& fixture(int which) {
  static const std::string small = small_text();
  static const std::string large = large_text();
  return which == 0 ? small : large;
}

// Called after the timing loop, when the iteration count is final; bytes processed are that count
// times the text's length.
void set_label(benchmark::State& state, const std::string& text) {
  state.SetLabel(std::to_string(text.size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadJson(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The value is destroyed at the end of each pass, so its release is timed, as yyjson_doc_free
    // is in the peer.
    auto v = qrl::read_json(text);
    benchmark::DoNotOptimize(v);
  }
  set_label(state, text);
}

void BM_YyjsonRead(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    benchmark::DoNotOptimize(doc);
    yyjson_doc_free(doc);
  }
  set_label(state, text);
}

// A fresh buffer of 128 bytes per message, as the C interface writes it.
void BM_WriteJson(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only writing is timed.
  const JsonValue value = *qrl::read_json(text);
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    qrl::write_json(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state, text);
}

void BM_YyjsonWrite(benchmark::State& state) {
  const std::string& text = fixture(static_cast<int>(state.range(0)));
  // The document is likewise parsed before timing. Each pass then gets a new string from
  // yyjson_write and must free it.
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  for (auto _ : state) {
    size_t len = 0;
    char* out = yyjson_write(doc, 0, &len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  yyjson_doc_free(doc);
  set_label(state, text);
}

// Range 0: the small message, 1: the large one.
BENCHMARK(BM_ReadJson)->Arg(0)->Arg(1);
BENCHMARK(BM_YyjsonRead)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteJson)->Arg(0)->Arg(1);
BENCHMARK(BM_YyjsonWrite)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
