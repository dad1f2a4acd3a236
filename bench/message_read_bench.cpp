// Reading a message text back into its parts (the reader every binding uses), against yyjson
// reading the same text and taking out the same parts.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <string>

#include "quorlane.hpp"

namespace {

// A message as an append hands it back: about 200 bytes of data and three tags.
const std::string& message_text() {
  static const std::string text = [] {
    char dir[] = "/tmp/qrln-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::string json;
    {
      quorlane::Client client(dir);
      quorlane::Pool pool = client.create_pool("p", 65536);
      json = pool.append_json(
          R"({"sensor":"temp-07","site":"north-hall","reading":21.375,"unit":"C","ok":true,)"
          R"("count":184467,"samples":[21.25,21.5,21.375,-0.5],"labels":{"zone":"a3"},)"
          R"("note":"steady \"nominal\"\treading"})",
          {"sensor", "north", "hourly"});
    }
    std::remove((std::string(dir) + "/p.quorlane").c_str());
    rmdir(dir);
    return json;
  }();
  return text;
}

void BM_message_read(benchmark::State& state) {
  const std::string& text = message_text();
  for (auto _ : state) {
    qrln_message m{};
    if (qrln_message_read(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m,
                          nullptr) != 0) {
      state.SkipWithError("not read");
      break;
    }
    benchmark::DoNotOptimize(m.data.len);
    qrln_message_free(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_message_read);

void BM_cpp_message_parse(benchmark::State& state) {
  const std::string& text = message_text();
  for (auto _ : state) benchmark::DoNotOptimize(quorlane::Message::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_cpp_message_parse);

// The peer checks nothing of the text's form; it only finds the parts and writes the data out.
void BM_yyjson_parts(benchmark::State& state) {
  const std::string& text = message_text();
  for (auto _ : state) {
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    benchmark::DoNotOptimize(yyjson_get_uint(yyjson_obj_get(root, "seq")));
    benchmark::DoNotOptimize(yyjson_get_str(yyjson_obj_get(root, "time")));
    size_t i, n;
    yyjson_val* tag;
    yyjson_val* tags = yyjson_obj_get(yyjson_obj_get(root, "meta"), "tags");
    yyjson_arr_foreach(tags, i, n, tag) benchmark::DoNotOptimize(std::string(yyjson_get_str(tag)));
    size_t len = 0;
    char* data = yyjson_val_write(yyjson_obj_get(root, "data"), 0, &len);
    benchmark::DoNotOptimize(data);
    free(data);
    yyjson_doc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_yyjson_parts);

}  // namespace

BENCHMARK_MAIN();
