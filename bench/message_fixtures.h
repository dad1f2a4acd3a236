// Fixtures shared by the message benchmarks: message data of a given size, a temporary directory
// with one client, pools filled for appends and reads, SQLite tables holding the same messages and
// the floor of one append. One translation unit per binary includes it.
#pragma once

#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "append_floor.h"
#if QRLN_BENCH_REDIS
#include "redis_peer.h"
#endif
#include "sqlite_peer.h"
#include "core/notify.h"
#include "json/json_reader.h"
#include "json/utf8.h"
#include "msg/message.h"
#include "msg/message_encode.h"
#include "msg/message_text.h"
#include "msg/timestamp.h"
#include "quorlane.h"

namespace qrl::bench {

// ---- Fixtures --------------------------------------------------------------------------------

const char* const kTags[] = {"sensor", "north-hall"};
constexpr size_t kTagCount = 2;
const char* const kTagsJson = R"(["sensor","north-hall"])";
constexpr size_t kSizes[] = {200, 2000, 20000};
constexpr uint64_t kReadCount = 2048;  // messages in every pool and table that is read
constexpr uint64_t kAppendPoolSize = 16u << 20;
constexpr uint64_t kFillPoolSize = 256u << 20;
constexpr int kProcAppends = 2000;  // appends of each process in one multi-process round
constexpr int kProcRounds = 3;      // the best round is reported

// Message data of exactly `size` bytes: a typical small record, then more members, then a note
// that pads it to the byte.
inline std::string message_data(size_t size) {
  std::string s =
      R"({"count":184467,"labels":{"rack":"r12","zone":"a3"},"ok":true,"reading":21.375,)"
      R"("samples":[21.25,21.5,21.375,-0.5],"sensor":"temp-07","site":"north-hall",)";
  for (int i = 0; s.size() + 100 < size; ++i) {
    char item[96];
    std::snprintf(item, sizeof item, R"("m%05d":{"id":%d,"ok":%s,"v":%d.25,"unit":"kPa"},)", i,
                  1000 + i, i % 2 ? "true" : "false", i % 97);
    s += item;
  }
  s += R"("note":")";
  s.append(size - s.size() - 2, 'x');
  s += R"("})";
  return s;
}

inline const std::string& data_of(size_t size) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, message_data(size)).first;
  return it->second;
}

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Env {
  std::string dir;
  qrln_client* client = nullptr;
  std::vector<std::string> semaphores;  // posted by appends; removed at the end
#if QRLN_BENCH_REDIS
  qrl::bench::RedisServer redis;  // running when the Redis rows can be measured
#endif
};

inline Env& env() {
  static Env e;
  return e;
}

inline void print_error(const char* what, qrln_error* err) {
  std::fprintf(stderr, "%s: %s\n", what, err && err->message ? err->message : "(no message)");
  qrln_error_free(err);
}

inline std::string pool_path(const std::string& name) { return env().dir + "/" + name + ".quorlane"; }

// A new pool file in the temporary directory.
inline qrln_pool* create_pool(const std::string& name, uint64_t size) {
  const std::string path = pool_path(name);
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  if (qrln_pool_create(env().client, path.c_str(), size, &pool, &err) != 0) {
    print_error("qrln_pool_create", err);
    return nullptr;
  }
  env().semaphores.push_back(qrl::semaphore_name_for_path(path).data());
  return pool;
}

inline bool append_json(qrln_pool* pool, const std::string& data) {
  qrln_buf out{};
  qrln_error* err = nullptr;
  if (qrln_pool_append_json(pool, bytes_of(data), data.size(), kTags, kTagCount,
                            QRLN_DURABILITY_FAST, &out, &err) != 0) {
    print_error("qrln_pool_append_json", err);
    return false;
  }
  qrln_buf_free(&out);
  return true;
}

// Appends until message 1 has been evicted, so that every page of the ring is resident and
// every further append also evicts, as in a pool that has been in use.
inline bool fill_until_wrapped(qrln_pool* pool, const std::string& data) {
  for (uint64_t n = 1;; ++n) {
    if (!append_json(pool, data)) return false;
    if (n % 256 == 0) {
      qrln_lite3_frame frame{};
      if (qrln_pool_get_lite3(pool, 1, &frame, nullptr) != 0) return true;
      qrln_lite3_frame_free(&frame);
    }
  }
}

// The stored document of a message with this data and the two tags.
inline const std::vector<uint8_t>& lite3_of(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> bytes;
  if (qrln_pool* pool = create_pool("encode-" + std::to_string(size), 4u << 20)) {
    qrln_lite3_frame frame{};
    if (append_json(pool, data_of(size)) && qrln_pool_get_lite3(pool, 1, &frame, nullptr) == 0) {
      bytes.assign(frame.payload, frame.payload + frame.payload_len);
      qrln_lite3_frame_free(&frame);
    }
    qrln_pool_free(pool);
  }
  return cache.emplace(size, std::move(bytes)).first->second;
}

inline qrln_pool* append_pool() {
  static qrln_pool* pool = [] {
    qrln_pool* p = create_pool("append", kAppendPoolSize);
    if (p != nullptr && !fill_until_wrapped(p, data_of(200))) p = nullptr;
    return p;
  }();
  return pool;
}

// Holds kReadCount messages of `size` bytes, all in the ring and the index.
inline qrln_pool* read_pool(size_t size) {
  static std::map<size_t, qrln_pool*> pools;
  auto it = pools.find(size);
  if (it != pools.end()) return it->second;
  const uint64_t bytes = kReadCount * (lite3_of(size).size() + 80) * 5 / 4 + (2u << 20);
  qrln_pool* pool = create_pool("read-" + std::to_string(size), bytes);
  for (uint64_t i = 0; pool != nullptr && i < kReadCount; ++i) {
    if (!append_json(pool, data_of(size))) pool = nullptr;
  }
  pools[size] = pool;
  return pool;
}

// ---- SQLite ----------------------------------------------------------------------------------

inline bool db_insert(Db& d, const std::string& data) { return qrl::bench::db_insert(d, kTagsJson, data); }

// One database per message size, made on first use.
inline Db* read_db(size_t size = 200) {
  static std::map<size_t, std::unique_ptr<Db>> dbs;
  std::unique_ptr<Db>& d = dbs[size];
  if (!d) {
    d = open_db(env().dir + "/read" + std::to_string(size) + ".sqlite");
    for (uint64_t i = 0; d && i < kReadCount; ++i) {
      if (!db_insert(*d, data_of(size))) d.reset();
    }
  }
  return d.get();
}

// What a JSON append adds to the floor, done here with the library's own parts: the floor plus
// the message work, with none of the pool's bookkeeping.
inline bool json_append_on_floor(qrl::bench::AppendFloor& floor, const std::string& data) {
  if (qrl::utf8_valid_prefix(data) != data.size()) return false;
  auto value = qrl::read_json(data);
  if (!value.ok()) return false;
  std::vector<std::string> tags(kTags, kTags + kTagCount);
  auto ts = qrl::now_ns();
  if (!ts.ok()) return false;
  auto doc = qrl::encode_message(tags, *value);
  if (!doc.ok() || !floor.append(doc->data(), doc->size())) return false;
  auto time = qrl::format_ts(*ts);
  if (!time.ok()) return false;
  qrl::Message message{1, std::move(time).value(), qrl::Meta{std::move(tags)},
                            std::move(value).value()};
  std::string text;
  text.reserve(128);
  qrl::write_message_json(message, text);
  void* out = std::malloc(text.size());
  std::memcpy(out, text.data(), text.size());
  benchmark::DoNotOptimize(out);
  std::free(out);
  return true;
}

inline qrl::bench::AppendFloor& floor_file() {
  static qrl::bench::AppendFloor floor;
  static bool made = floor.create(env().dir + "/floor", kAppendPoolSize);
  (void)made;
  return floor;
}

// Removes what the fixtures made: Redis, the semaphores of the pools, the client and the directory.
inline void remove_fixtures() {
#if QRLN_BENCH_REDIS
  env().redis.stop();
#endif
  for (const std::string& name : env().semaphores) ::sem_unlink(name.c_str());
  qrln_client_free(env().client);
  env().client = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(env().dir, ec);
}

// Makes the temporary directory and the client, and starts Redis where its rows are measured;
// false when there is no directory or client.
inline bool make_fixtures(bool with_redis) {
  char dir_template[] = "/tmp/qrln-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  env().dir = dir_template;
  if (qrln_client_new(env().dir.c_str(), &env().client, nullptr) != 0) return false;
  if (!with_redis) return true;
#if QRLN_BENCH_REDIS
  if (!env().redis.start(env().dir)) std::printf("redis-server did not start: the Redis rows are skipped\n");
#else
  std::printf("built without hiredis: the Redis rows are skipped\n");
#endif
  return true;
}

}  // namespace qrl::bench
