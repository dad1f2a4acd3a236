// lite3 conversions against yyjson alone, and lookups, measured in the same run.
//
// The conversion benchmarks run the lite3 path and its yyjson peer alternately in one loop and
// report both times and their ratio, so that machine noise affects both alike.
#include <malloc.h>

#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lite3/bridge.h"
#include "lite3/lite3.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string message_text() {
    // About 200 bytes, shaped like a stored message.
    return R"({"data":{"user":"alice","action":"login","ok":true,"attempt":3,"latency_ms":12.75,)"
           R"("client":{"ip":"192.0.2.17","agent":"bench/1.0"},"scopes":["read","write"]},)"
           R"("meta":{"tags":["auth","web","eu"]}})";
}

// An object of records with nested arrays, grown to at least target bytes.
std::string records_text(size_t target) {
    // The size is tested before each record, so the result passes the target by less than one
    // record plus the closing brackets. Doubles get six decimals from std::to_string: record 2 has
    // score 0.740000.
    std::string s = R"({"kind":"batch","records":[)";
    for (int i = 0; s.size() < target; i++) {
        if (i) s += ',';
        s += R"({"id":)" + std::to_string(i) + R"(,"name":"record-)" + std::to_string(i) +
             R"(","score":)" + std::to_string(i * 0.37) + R"(,"ok":)" + (i % 3 ? "true" : "false") +
             R"(,"vals":[)" + std::to_string(i) + "," + std::to_string(-i) + "," +
             std::to_string(i * 1.5) + R"(],"tags":["t)" + std::to_string(i % 7) + R"(","x"]})";
    }
    return s + "]}";
}

// The first call builds all three texts, outside any timing loop; which must be 0, 1 or 2.
const std::string &text_for(int which) {
    static const std::string texts[] = {message_text(), records_text(10 * 1024),
                                        records_text(1024 * 1024)};
    return texts[which];
}

// Tries buffers of 4,096, 8,192, 16,384 bytes and so on until the document fits, then trims to its
// length, so size() of the result is the document's length. Only ENOBUFS leads to another try; any
// other error aborts, since a larger buffer would not cure it.
std::vector<uint8_t> to_lite3(const std::string &json) {
    for (size_t cap = 4096;; cap *= 2) {
        std::vector<uint8_t> buf(cap);
        size_t len = 0;
        if (quorlane_lite3_json_dec(json.data(), json.size(), buf.data(), &len, cap) == 0) {
            buf.resize(len);
            return buf;
        }
        if (errno != ENOBUFS) {
            std::fprintf(stderr, "lite3_bench: conversion failed\n");
            std::abort();
        }
    }
}

// Turns the summed times into means per iteration. A ratio of 1.5 means that lite3 took one and a
// half times as long as yyjson. The byte rate rests on the library's own timing of the loop, which
// spans both paths.
void report(benchmark::State &state, double lite3_ns, double peer_ns, size_t bytes) {
    double n = static_cast<double>(state.iterations());
    state.counters["lite3_ns"] = lite3_ns / n;
    state.counters["yyjson_ns"] = peer_ns / n;
    state.counters["ratio"] = lite3_ns / peer_ns;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_JsonDecVsParse(benchmark::State &state) {
    const std::string &json = text_for(static_cast<int>(state.range(0)));
    // An untimed conversion gives the size, and the buffer is reused, so the lite3 span holds no
    // allocation by this loop, while the yyjson span includes making and freeing its document.
    std::vector<uint8_t> buf(to_lite3(json).size());
    double lite3_ns = 0, peer_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        size_t len = 0;
        // This call takes the output buffer first and the text last, the reverse of
        // quorlane_lite3_json_dec in to_lite3.
        int r = lite3_json_dec(buf.data(), &len, buf.size(), json.data(), json.size());
        auto t1 = Clock::now();
        yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
        yyjson_doc_free(doc);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(len);
        lite3_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peer_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    report(state, lite3_ns, peer_ns, json.size());
}
BENCHMARK(BM_JsonDecVsParse)->ArgName("text")->Arg(0)->Arg(1)->Arg(2);

// The message layer's way: a zeroed buffer of twice the text (256 bytes at least), doubled on
// ENOBUFS, so a small message is converted three times; against one yyjson_read.
void BM_JsonDecGrowingVsParse(benchmark::State &state) {
    const std::string &json = text_for(static_cast<int>(state.range(0)));
    double lite3_ns = 0, peer_ns = 0;
    int64_t attempts = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Texts of up to 128 bytes start at 256. A text of 200 bytes starts at 400 and goes on to
        // 800 and 1,600 if needed.
        size_t cap = 2 * json.size() < 257 ? 256 : 2 * json.size();
        for (;; cap *= 2) {
            // Each try allocates and zeroes a new buffer, and its release comes before t1, so
            // failed tries are paid for in full.
            std::vector<uint8_t> buf(cap);
            size_t len = 0;
            attempts++;
            if (lite3_json_dec(buf.data(), &len, cap, json.data(), json.size()) == 0) {
                benchmark::DoNotOptimize(buf.data());
                break;
            }
            if (errno != ENOBUFS) {
                state.SkipWithError("conversion failed");
                return;
            }
        }
        auto t1 = Clock::now();
        yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
        yyjson_doc_free(doc);
        auto t2 = Clock::now();
        lite3_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peer_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    report(state, lite3_ns, peer_ns, json.size());
    // Mean conversions per message: 3 means two tries that ran out of room and one that fitted.
    state.counters["attempts"] =
        static_cast<double>(attempts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JsonDecGrowingVsParse)->ArgName("text")->Arg(0)->Arg(1);

void BM_JsonEncVsWrite(benchmark::State &state) {
    const std::string &json = text_for(static_cast<int>(state.range(0)));
    std::vector<uint8_t> doc = to_lite3(json);
    // The peer writes the same content from its own immutable document.
    size_t n = 0;
    // The peer is parsed from lite3's own rendering rather than the source text, so both sides
    // write the same members in the same order.
    char *rendered = lite3_json_enc(doc.data(), doc.size(), 0, &n);
    yyjson_doc *peer = yyjson_read(rendered, n, 0);
    // yyjson_read copies its input unless told to work in place, so the text can go while the
    // document lives on.
    std::free(rendered);
    double lite3_ns = 0, peer_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        char *a = lite3_json_enc(doc.data(), doc.size(), 0, &n);
        auto t1 = Clock::now();
        size_t m = 0;
        char *b = yyjson_write(peer, 0, &m);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        // Both strings are freed after t2, so neither side's time includes the release.
        std::free(a);
        std::free(b);
        lite3_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peer_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    yyjson_doc_free(peer);
    report(state, lite3_ns, peer_ns, json.size());
}
BENCHMARK(BM_JsonEncVsWrite)->ArgName("text")->Arg(0)->Arg(1)->Arg(2);

// Bytes that malloc currently has handed out, as glibc counts them. A difference of two readings
// is net: memory allocated and freed in between does not show.
size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_ObjectLookup(benchmark::State &state) {
    const int members = static_cast<int>(state.range(0));
    std::string json = "{";
    std::vector<std::string> keys;
    for (int i = 0; i < members; i++) {
        // Scatters the key names: member 13 becomes member_2944. The modulus is prime and larger
        // than any count used here, so no two keys are equal.
        keys.push_back("member_" + std::to_string(i * 7919 % 100003));
        json += (i ? ",\"" : "\"") + keys.back() + "\":" + std::to_string(i);
    }
    std::vector<uint8_t> doc = to_lite3(json + "}");
    // The heap is read once the document and keys exist, so that their memory is not charged to
    // the lookups.
    size_t heap_before = heap_in_use(), i = 0, found = 0;
    for (auto _ : state) {
        size_t ofs;
        found += quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, keys[i].c_str(), &ofs) == 0;
        benchmark::DoNotOptimize(ofs);
        if (++i == keys.size()) i = 0;
    }
    // Each lookup that returns 0 adds one, so a single miss makes the totals differ and marks the
    // run as failed.
    if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("lookup failed");
    state.counters["heap_bytes_allocated"] = static_cast<double>(heap_in_use() - heap_before);
    // Rate and invert together give time divided by iterations, in seconds: 2,000,000 lookups in
    // 0.1 s give 5e-8, which the console shows as 50n.
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_ObjectLookup)->ArgName("members")->Arg(8)->Arg(64)->Arg(1024);

void BM_ArrayLookup(benchmark::State &state) {
    const uint32_t elements = static_cast<uint32_t>(state.range(0));
    std::string json = "[";
    for (uint32_t i = 0; i < elements; i++) json += (i ? "," : "") + std::to_string(i);
    std::vector<uint8_t> doc = to_lite3(json + "]");
    size_t heap_before = heap_in_use(), found = 0;
    uint32_t i = 0;
    for (auto _ : state) {
        uint8_t t;
        found += quorlane_lite3_arr_get_type(doc.data(), doc.size(), 0, i, &t) == 0;
        benchmark::DoNotOptimize(t);
        // A step of 7 shares no factor with 8, 64 or 1,024, so every element is visited: with 8
        // the order is 0, 7, 6, 5 and down to 1. A count divisible by 7 would reach only a seventh
        // of them.
        i = (i + 7) % elements;
    }
    if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("lookup failed");
    state.counters["heap_bytes_allocated"] = static_cast<double>(heap_in_use() - heap_before);
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArrayLookup)->ArgName("elements")->Arg(8)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
