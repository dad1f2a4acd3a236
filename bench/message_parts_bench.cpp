// The parts of one JSON append, one get and one lite3 stream step (200 bytes, some also at
// 20000), each in a hot loop of its own: where the time of a call goes. The calls themselves are
// measured in messages_api_bench.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "alloc_meter.h"
#include "bench_report.h"
#include "message_fixtures.h"
#include "core/notify.h"
#include "core/pool.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/utf8.h"
#include "lite3/bridge.h"
#include "msg/message.h"
#include "msg/message_decode.h"
#include "msg/message_encode.h"
#include "msg/message_json.h"
#include "msg/message_text.h"
#include "msg/payload_validate.h"
#include "msg/stream.h"
#include "msg/timestamp.h"
#include "quorlane.h"

namespace {

using namespace qrl::bench;

// ---- Parts of one JSON append (200 bytes) ----------------------------------------------------

void BM_PartUtf8(benchmark::State& state) {
  // The text is fetched once before the loop, so only the prefix check is timed; DoNotOptimize
  // keeps the compiler from dropping a call whose result nothing else reads.
  const std::string& data = data_of(200);
  for (auto _ : state) benchmark::DoNotOptimize(qrl::utf8_valid_prefix(data));
}

// Reads the size given with Arg at registration, 200 or 20000. A benchmark that calls this has to
// be registered through sized_parts, because the plain list sets no argument to read.
size_t arg_size(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void BM_PartParse(benchmark::State& state) {
  const std::string& data = data_of(arg_size(state));
  // Created after the input is ready and reported right after the loop, so fetching the fixture
  // does not show up in the allocation figures.
  AllocMeter meter;
  for (auto _ : state) {
    auto value = qrl::read_json(data);
    benchmark::DoNotOptimize(value);
  }
  meter.report(state);
}

void BM_PartTags(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh vector on each pass, because allocating and destroying the strings is part of the
    // cost being measured. The reserve keeps the array from regrowing and moving strings already
    // built.
    std::vector<std::string> tags;
    tags.reserve(kTagCount);
    for (size_t i = 0; i < kTagCount; ++i) tags.emplace_back(kTags[i]);
    benchmark::DoNotOptimize(tags.data());
  }
}

// The text encode_message converts: {"data":...,"meta":{"tags":[...]}}.
std::string envelope_text(const qrl::JsonValue& value) {
  // Built on the first call and kept, so that copying the tags does not count in
  // part_envelope_text; part_tags measures that copy by itself.
  static const std::vector<std::string> tags(kTags, kTags + kTagCount);
  std::string text;
  // An envelope longer than 128 bytes makes the string regrow, and callers that time this function
  // include that growth.
  text.reserve(128);
  qrl::write_message_envelope(tags, value, text);
  return text;
}

// The converter's signature has no room for a context argument, so the count lives in a global. It
// is a plain int, meant for one thread, and has to be zeroed before each count.
int g_conversions = 0;
int counting_json_dec(const char* json, size_t json_len, uint8_t* buf, size_t* out_buflen,
                      size_t bufsz) {
  ++g_conversions;
  return quorlane_lite3_json_dec(json, json_len, buf, out_buflen, bufsz);
}

// Times encode_message on a value parsed beforehand, then repeats the conversion once outside the
// loop through counting_json_dec to learn how many tries it took. The count describes
// encode_message only as long as both follow the same buffer rule.
void BM_PartEncode(benchmark::State& state) {
  // The result is dereferenced at once, so the fixture text has to be JSON that read_json accepts.
  const qrl::JsonValue value = *qrl::read_json(data_of(arg_size(state)));
  const std::vector<std::string> tags(kTags, kTags + kTagCount);
  AllocMeter meter;
  for (auto _ : state) {
    auto doc = qrl::encode_message(tags, value);
    benchmark::DoNotOptimize(doc);
  }
  meter.report(state);
  // How many conversions one encoding runs, the buffer starting at twice the text and doubling.
  g_conversions = 0;
  const std::string text = envelope_text(value);
  auto doc = qrl::json_text_to_lite3(text, counting_json_dec);
  // By the rule above, a 300-byte text whose document needs 1000 bytes would be tried with 600
  // bytes and then with 1200, which gives a count of 2.
  state.counters["conversions"] = g_conversions;
  state.counters["text_B"] = static_cast<double>(text.size());
  // A failed conversion is reported as -1, which cannot be mistaken for a size.
  state.counters["doc_B"] = doc.ok() ? static_cast<double>(doc->size()) : -1;
}

// The value is parsed before the loop, and each pass builds a new string, so its allocation and
// regrowth belong to the time. The summary lists this as a detail of encode_message and leaves it
// out of the sum.
void BM_PartEnvelopeText(benchmark::State& state) {
  const qrl::JsonValue value = *qrl::read_json(data_of(arg_size(state)));
  for (auto _ : state) {
    std::string text = envelope_text(value);
    benchmark::DoNotOptimize(text.data());
  }
}

// One conversion of the envelope text into a buffer that is large enough.
void BM_PartJsonDec(benchmark::State& state) {
  const std::string text = envelope_text(*qrl::read_json(data_of(arg_size(state))));
  // Allocated once, outside the timing, and sized so that no retry is expected: a 300-byte text
  // gets 16 * 300 + 4096 = 8896 bytes. The fixed 4096 gives short texts room as well.
  std::vector<uint8_t> buf(16 * text.size() + 4096);
  for (auto _ : state) {
    size_t used = 0;
    // Zero means success. SkipWithError only marks the run as failed and does not leave the loop,
    // hence the return here and in the other benchmarks.
    if (quorlane_lite3_json_dec(text.data(), text.size(), buf.data(), &used, buf.size()) != 0) {
      return state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(used);
  }
}

// The reading step inside that conversion, alone.
void BM_PartYyjsonRead(benchmark::State& state) {
  std::string text = envelope_text(*qrl::read_json(data_of(arg_size(state))));
  for (auto _ : state) {
    // With flags 0 the reader leaves its input unchanged, so the same text can be read again on
    // the next pass.
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    benchmark::DoNotOptimize(doc);
    // Freed inside the pass to keep memory from piling up, so releasing the document is part of
    // the reported time.
    yyjson_doc_free(doc);
  }
}

// lite3 back to JSON text, the first half of decoding a message.
void BM_PartLite3ToJson(benchmark::State& state) {
  const std::vector<uint8_t>& doc = lite3_of(arg_size(state));
  for (auto _ : state) {
    size_t len = 0;
    // The text belongs to the caller and goes back through quorlane_lite3_free, so the time covers
    // both producing and releasing it.
    char* text = quorlane_lite3_json_enc(doc.data(), doc.size(), 0, &len);
    benchmark::DoNotOptimize(text);
    quorlane_lite3_free(text);
  }
}

void BM_PartClock(benchmark::State& state) {
  for (auto _ : state) {
    // The time just read is the one formatted, so the row covers the clock call and the conversion
    // to text together.
    auto ts = qrl::now_ns();
    auto text = qrl::format_ts(*ts);
    benchmark::DoNotOptimize(text);
  }
}

void BM_PartOutput(benchmark::State& state) {
  // Number and time are fixed, so every pass writes the same text, and only the data changes
  // between the 200 and 20000 runs.
  qrl::Message message{123456, *qrl::format_ts(1700000000123456789), {},
                            *qrl::read_json(data_of(arg_size(state)))};
  message.meta.tags.assign(kTags, kTags + kTagCount);
  AllocMeter meter;
  for (auto _ : state) {
    // As the C interface hands it out: text grown from 128 bytes, then an exact copy.
    std::string text;
    text.reserve(128);
    qrl::write_message_json(message, text);
    void* out = std::malloc(text.size());
    std::memcpy(out, text.data(), text.size());
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  meter.report(state);
}

void BM_PartValidate(benchmark::State& state) {
  // Measured at 200 bytes only. The summary prints it apart from the JSON append's parts, as a
  // cost of the lite3 append, and does not add it to their sum.
  const std::vector<uint8_t>& doc = lite3_of(200);
  for (auto _ : state) benchmark::DoNotOptimize(qrl::validate_bytes(doc));
}

void BM_PartLock(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  for (auto _ : state) {
    if (!floor.lock_unlock()) return state.SkipWithError("lock failed");
  }
}

void BM_PartCopy(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  const std::vector<uint8_t>& doc = lite3_of(200);
  for (auto _ : state) floor.copy(doc.data(), doc.size());
}

void BM_PartNotify(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  for (auto _ : state) {
    if (!floor.notify()) return state.SkipWithError("notify failed");
  }
}

void BM_PartRealpath(benchmark::State& state) {
  qrl::bench::AppendFloor& floor = floor_file();
  // A buffer handed to realpath has to hold PATH_MAX bytes; it is reused across passes, so no
  // allocation of ours is timed.
  char out[PATH_MAX];
  for (auto _ : state) benchmark::DoNotOptimize(floor.canonical_path(out));
}

void BM_PartSha256Floor(benchmark::State& state) {
  const std::string path = floor_file().path();
  // semaphore_name is given no size for this array, so its length has to match what that function
  // writes; BM_PartSemaphore uses the same 71.
  char name[71];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrl::bench::AppendFloor::semaphore_name(path.data(), path.size(), name));
  }
}

void BM_PartSha256Library(benchmark::State& state) {
  // The same path bytes as in BM_PartSha256Floor, so the two rows differ only in the
  // implementation that does the hashing and naming.
  const std::string path = floor_file().path();
  for (auto _ : state) benchmark::DoNotOptimize(qrl::semaphore_name_for_bytes(path));
}

void BM_PartSemaphore(benchmark::State& state) {
  char canonical[PATH_MAX];
  // The order matters: the canonical path has to be in the buffer before strlen reads it, and the
  // name is derived from it once, so that the loop times the post alone.
  floor_file().canonical_path(canonical);
  char name[71];
  qrl::bench::AppendFloor::semaphore_name(canonical, std::strlen(canonical), name);
  for (auto _ : state) {
    if (!qrl::bench::AppendFloor::post(name)) return state.SkipWithError("post failed");
  }
}

// The library's own notification, on the append pool's path, as a pool that has been appended
// to makes it (its Notifier kept and watching).
void BM_PartNotifyLibrary(benchmark::State& state) {
  if (append_pool() == nullptr) return state.SkipWithError("no pool");
  const std::string path = pool_path("append");
  qrl::Notifier notifier;
  // The bound is inclusive, so this makes one post more than kPostsBeforeWatching: with a value of
  // 2, i takes 0, 1 and 2. The timed loop then starts with that threshold already passed.
  for (uint64_t i = 0; i <= qrl::Notifier::kPostsBeforeWatching; ++i) notifier.post(path);
  for (auto _ : state) benchmark::DoNotOptimize(notifier.post(path));
}

// ---- Parts of one get (200 bytes), through the engine on a second open of the pool ----------

qrl::Pool* engine_read_pool(size_t size) {
  // Pools are opened on first use and kept by size for the rest of the process, so repeated runs
  // of a benchmark share one open pool. The map has no lock and expects a single thread.
  static std::map<size_t, std::optional<qrl::Pool>> pools;
  auto it = pools.find(size);
  if (it == pools.end()) {
    std::optional<qrl::Pool> pool;
    // The fixture is asked for first, because the open below goes by path and needs the pool to
    // exist already.
    if (read_pool(size) != nullptr) {
      auto p = qrl::Pool::open(pool_path("read-" + std::to_string(size)));
      if (p.ok()) pool.emplace(std::move(p).value());
    }
    // Stored even when the optional is empty, so a failed open is remembered and later calls
    // return null without trying again.
    it = pools.emplace(size, std::move(pool)).first;
  }
  // The pointer stays valid when other sizes are added later, since std::map does not move its
  // elements.
  return it->second ? &*it->second : nullptr;
}

void BM_PartFrameGet(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(200);
  if (pool == nullptr) return state.SkipWithError("no pool");
  uint64_t seq = 0;
  for (auto _ : state) {
    // Walks 1 to kReadCount and starts over: 0 gives 1, and kReadCount % kReadCount + 1 gives 1
    // again.
    seq = seq % kReadCount + 1;
    auto frame = pool->get(seq);
    benchmark::DoNotOptimize(frame);
    // Takes the frame just fetched, so it has to come second; the summary shows both calls as one
    // row.
    benchmark::DoNotOptimize(pool->recheck(*frame));
  }
}

void BM_PartDecode(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(arg_size(state));
  if (pool == nullptr) return state.SkipWithError("no pool");
  // Looked up once before the loop, so the time is the decoding alone; part_frame_get covers the
  // lookup and the re-check.
  const qrl::FrameRef frame = *pool->get(1);
  AllocMeter meter;
  for (auto _ : state) {
    auto message = qrl::message_from_frame(frame);
    benchmark::DoNotOptimize(message);
  }
  meter.report(state);
}

// The message text written straight from the frame, which get_json and stream_next now use.
void BM_PartMessageJson(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(arg_size(state));
  if (pool == nullptr) return state.SkipWithError("no pool");
  const qrl::FrameRef frame = *pool->get(1);
  // Kept outside the loop: clear leaves the capacity in place, so after the first pass the string
  // need not regrow. BM_PartOutput starts with a new string each pass and adds a copy, which
  // matters when comparing the two rows.
  std::string text;
  AllocMeter meter;
  for (auto _ : state) {
    text.clear();
    qrl::Status s = qrl::write_frame_message_json(frame, text);
    benchmark::DoNotOptimize(s);
  }
  meter.report(state);
}

// One step of a stream that takes nothing: the cursor's walk and the re-check alone.
void BM_PartStreamStep(benchmark::State& state) {
  qrl::Pool* pool = engine_read_pool(200);
  if (pool == nullptr) return state.SkipWithError("no pool");
  auto open = [pool] { return qrl::Stream::open(*pool, qrl::StreamOptions{std::nullopt, kReadCount, std::nullopt}); };
  auto stream = open();
  // Returns only the sequence number, so no payload is decoded or copied inside the step.
  const auto take = [](const qrl::FrameRef& f) { return qrl::Result<uint64_t>(f.seq); };
  for (auto _ : state) {
    auto seq = stream->next(take);
    // A successful result without a value marks the end of the stream. The reopening is left out
    // of the time, and the first step of the new stream then serves as this pass's measurement.
    if (seq.ok() && !seq->has_value()) {
      state.PauseTiming();
      stream = open();
      state.ResumeTiming();
      seq = stream->next(take);
    }
    // Tested after the retry, so an error and a new stream that ends at once both stop the run
    // here.
    if (!seq.ok() || !seq->has_value()) return state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(**seq);
  }
}

// The copy a lite3 read hands out: an exact allocation and the payload bytes.
void BM_PartCopyOut(benchmark::State& state) {
  const std::vector<uint8_t>& doc = lite3_of(200);
  for (auto _ : state) {
    void* out = std::malloc(doc.size());
    std::memcpy(out, doc.data(), doc.size());
    // Letting the pointer escape keeps the compiler from removing the malloc, the copy and the
    // free as a pair without effect.
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// ---- Summary ---------------------------------------------------------------------------------

void print_summary(const SummaryReporter& s) {
  auto ns = [&s](const std::string& k) { return s.ns(k); };
  // Turns nanoseconds into microseconds: 2500 becomes 2.5, and a benchmark without a result
  // becomes -1.
  auto us = [](std::optional<double> v) { return v ? *v / 1000.0 : -1.0; };
  auto line = [](const char* label, double value) { std::printf("  %-48s %9.3f\n", label, value); };

  std::printf("\nOne JSON append (200 bytes), its parts in microseconds:\n");
  // The parts in the order the append runs them; those marked false are details of another.
  const struct {
    const char* label;
    // Has to match the registered name, with "/200" added for parts registered with sizes; a key
    // that matches nothing prints as -1.
    const char* key;
    bool counted;
  } parts[] = {
      {"utf-8 check", "part_utf8", true},
      {"parse (read_json)", "part_parse/200", true},
      {"tag copy", "part_tags", true},
      {"clock + time text", "part_clock", true},
      {"encode_message", "part_encode/200", true},
      {"  envelope text", "part_envelope_text/200", false},
      {"  one lite3 conversion (ample buffer)", "part_json_dec/200", false},
      {"    of which the yyjson read", "part_yyjson_read/200", false},
      {"lock (dup, flock, unlock, close)", "part_lock", true},
      {"payload copy", "part_copy", true},
      {"notification (library's kept Notifier)", "part_notify_library", true},
      {"  floor's notification", "part_notify", false},
      {"  realpath", "part_realpath", false},
      {"  sha-256 + name, floor", "part_sha256_floor", false},
      {"  sha-256 + name, library", "part_sha256_library", false},
      {"  sem_open/post/close", "part_semaphore", false},
      {"message text out", "part_output/200", true},
  };
  double sum = 0;
  for (const auto& p : parts) {
    auto v = ns(p.key);
    line(p.label, us(v));
    // A missing part prints -1 but adds nothing, so a filtered run gives a smaller sum. With
    // counted parts of 300 and 500 ns and a detail of 400 ns, the sum is 800 ns, printed as 0.800.
    if (v && p.counted) sum += *v;
  }
  // The parts ran one after another in hot loops: their sum is a guide, not a balance. What the
  // pool's own bookkeeping adds is append_json against the floor with the message work, above.
  line("sum of the parts", sum / 1000.0);
  if (auto conversions = s.counter("part_encode/200", "conversions")) {
    std::printf("  encode_message converts %.0f times: text %.0f B, document %.0f B\n", *conversions,
                s.counter("part_encode/200", "text_B").value_or(-1),
                s.counter("part_encode/200", "doc_B").value_or(-1));
  }
  line("lite3 append only: validate_bytes", us(ns("part_validate")));

  std::printf("\nOne get_json (200 bytes), its parts in microseconds:\n");
  line("Pool::get + recheck", us(ns("part_frame_get")));
  // The two indented rows below are steps inside this one and should not be added to it.
  // part_parse and part_output are the same measurements as in the append table, shown again under
  // a get.
  line("message_from_frame", us(ns("part_decode/200")));
  line("  lite3 to JSON text (whole document)", us(ns("part_lite3_to_json/200")));
  line("  reading the text back (read_json)", us(ns("part_parse/200")));
  line("message text out", us(ns("part_output/200")));
  line("all three in one: write_frame_message_json (used)", us(ns("part_message_json/200")));

  std::printf("\nOne lite3_stream_next (200 bytes), its parts in microseconds:\n");
  line("stream step taking nothing (cursor, re-check)", us(ns("part_stream_step")));
  line("copy out (malloc, memcpy, free)", us(ns("part_copy_out")));

  std::printf("\nParts at 200 and 20000 bytes, microseconds:\n");
  // Each name here needs an entry in sized_parts, since both the "/200" and the "/20000" result
  // are looked up.
  for (const char* part : {"part_parse", "part_encode", "part_json_dec", "part_yyjson_read",
                           "part_decode", "part_lite3_to_json", "part_output", "part_message_json"}) {
    std::printf("  %-22s %9.3f %10.3f", part, us(ns(std::string(part) + "/200")),
                us(ns(std::string(part) + "/20000")));
    // BM_PartEncode is the one benchmark that sets this counter, so the note appears on its row
    // only.
    if (auto c = s.counter(std::string(part) + "/20000", "conversions")) {
      std::printf("   (%.0f conversions at 20000)", *c);
    }
    std::printf("\n");
  }

}

void register_benchmarks() {
  // At the smallest and the largest size, to see which parts grow with the message.
  const std::pair<const char*, void (*)(benchmark::State&)> sized_parts[] = {
      {"part_parse", BM_PartParse},
      {"part_encode", BM_PartEncode},
      {"part_envelope_text", BM_PartEnvelopeText},
      {"part_yyjson_read", BM_PartYyjsonRead},
      {"part_json_dec", BM_PartJsonDec},
      {"part_output", BM_PartOutput},
      {"part_decode", BM_PartDecode},
      {"part_lite3_to_json", BM_PartLite3ToJson},
      {"part_message_json", BM_PartMessageJson},
  };
  for (const auto& [name, fn] : sized_parts) {
    // Arg appends the size to the name, which produces the keys such as "part_parse/200" that the
    // summary looks up.
    benchmark::RegisterBenchmark(name, fn)->Arg(200)->Arg(20000)->MinTime(0.05);
  }
  const std::pair<const char*, void (*)(benchmark::State&)> parts[] = {
      {"part_utf8", BM_PartUtf8},
      {"part_tags", BM_PartTags},
      {"part_clock", BM_PartClock},
      {"part_validate", BM_PartValidate},
      {"part_lock", BM_PartLock},
      {"part_copy", BM_PartCopy},
      {"part_notify", BM_PartNotify},
      {"part_realpath", BM_PartRealpath},
      {"part_sha256_floor", BM_PartSha256Floor},
      {"part_sha256_library", BM_PartSha256Library},
      {"part_semaphore", BM_PartSemaphore},
      {"part_notify_library", BM_PartNotifyLibrary},
      {"part_frame_get", BM_PartFrameGet},
      {"part_stream_step", BM_PartStreamStep},
      {"part_copy_out", BM_PartCopyOut},
  };
  // No Arg here, so these functions use a fixed size and their summary keys carry no suffix.
  for (const auto& [name, fn] : parts) benchmark::RegisterBenchmark(name, fn)->MinTime(0.05);
}

}  // namespace

int main(int argc, char** argv) {
  if (!make_fixtures(false)) return 1;
  // The outcome is kept rather than returned directly, so that the fixtures are removed after a
  // failed run too.
  const bool ran = run_and_report(argc, argv, register_benchmarks,
                                  [](const SummaryReporter& s) { print_summary(s); });
  remove_fixtures();
  return ran ? 0 : 1;
}
