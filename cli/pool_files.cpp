#include "pool_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "abi/error_code.h"
#include "msg/local_client.h"
#include "msg/message_decode.h"
#include "msg/message_json.h"
#include "msg/message_text.h"
#include "msg/pool_ref.h"
#include "json/utf8.h"
#include "core/cursor.h"
#include "core/damage_skip.h"
#include "core/pool.h"
#include "core/pool_header.h"
#include "text.h"

namespace qrl::cli {
namespace {

Failure to_failure(const Error& e) {
  std::optional<std::string> path;
  if (e.path()) path = to_utf8_lossy(*e.path());
  return Failure(abi::error_code(e.kind()), e.message().value_or(""), std::move(path));
}

template <class T>
T take(Result<T> r) {
  if (!r.ok()) throw to_failure(r.error());
  return std::move(r).value();
}

Pool open_pool_file(const std::string& path) { return take(Pool::open(path)); }

}  // namespace

std::string pool_directory(const std::optional<std::string>& dir) {
  return dir ? *dir : default_pool_directory();
}

std::string resolve_pool_path(const std::optional<std::string>& dir, const std::string& ref) {
  PoolRef pool_ref = take(PoolRef::parse(ref));
  return take(pool_ref.resolve_local_path(pool_directory(dir)));
}

PoolInfo read_pool_info(const std::string& path) {
  Pool pool = open_pool_file(path);
  return take(pool.info());
}

std::vector<ListedPool> list_pools(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    int err = errno;
    // No pool directory yet: no pools, as on a machine where none was ever made.
    if (err == ENOENT) return {};
    throw Failure(errno_code(err),
                  std::string("cannot read the pool directory: ") + std::strerror(err),
                  to_utf8_lossy(dir));
  }
  std::vector<ListedPool> pools;
  while (dirent* entry = readdir(d)) {
    std::string_view file = entry->d_name;
    if (file.size() < kPoolSuffix.size() || !file.ends_with(kPoolSuffix)) continue;
    std::string path = join_path(dir, file);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ListedPool listed;
    listed.name = to_utf8_lossy(file.substr(0, file.size() - kPoolSuffix.size()));
    listed.path = to_utf8_lossy(path);
    try {
      listed.info = read_pool_info(path);
    } catch (const Failure& f) {
      listed.failure = f;
    }
    pools.push_back(std::move(listed));
  }
  closedir(d);
  std::sort(pools.begin(), pools.end(),
            [](const ListedPool& a, const ListedPool& b) { return a.name < b.name; });
  return pools;
}

uint64_t walk_messages(const std::string& path, std::optional<uint64_t> since,
                       const std::function<bool(uint64_t, std::string_view)>& emit) {
  return walk_messages(path, since, nullptr, emit);
}

std::optional<quorlane::Filter> compile_where(const std::vector<std::string>& expressions) {
  if (expressions.empty()) return std::nullopt;
  try {
    return quorlane::Filter(expressions);
  } catch (const quorlane::Error& e) {
    throw Failure::usage("--where: " + e.message());
  }
}

uint64_t walk_messages(const std::string& path, std::optional<uint64_t> since,
                       const quorlane::Filter* where,
                       const std::function<bool(uint64_t, std::string_view)>& emit) {
  Pool pool = open_pool_file(path);
  PoolHeader h = take(PoolHeader::decode(pool.mapped_bytes()));
  if (h.empty()) return 0;
  const uint64_t newest = h.newest_seq;
  const uint64_t first = std::max(since.value_or(0), h.oldest_seq);
  if (first > newest) return 0;

  // A snapshot: from the first wanted message, found by searching the ring, up to the newest
  // message the header names now (a stream would go on waiting for more).
  Cursor cursor = Cursor::seek(pool, h, first);
  uint64_t last = 0;
  uint64_t lost = 0;
  std::string text;
  // Decodes and hands out one frame; false when the frame was overwritten meanwhile.
  const auto deliver = [&](const FrameRef& frame, bool* stop) {
    if (where != nullptr) {
      // Tested where it lies; an answer from bytes overwritten meanwhile is dropped with them.
      qrln_error* err = nullptr;
      const int32_t passes =
          qrln_filter_test_lite3(where->handle(), frame.payload.data(), frame.payload.size(), &err);
      if (!pool.recheck(frame).ok()) {
        qrln_error_free(err);
        return false;
      }
      if (passes < 0) {
        const quorlane::Error e = quorlane::Error::from_record(err);
        throw Failure(static_cast<int32_t>(e.code()), e.message())
            .within("message " + std::to_string(frame.seq));
      }
      if (passes == 0) {
        last = frame.seq;
        *stop = frame.seq == newest;
        return true;
      }
    }
    text.clear();
    Status written = write_frame_message_json(frame, text);
    if (!pool.recheck(frame).ok()) return false;
    if (!written.ok()) {
      throw to_failure(written.error()).within("message " + std::to_string(frame.seq));
    }
    last = frame.seq;
    *stop = !emit(frame.seq, text) || frame.seq == newest;
    return true;
  };
  for (;;) {
    CursorStep step = take(cursor.next(pool));
    if (step.is_reset()) continue;
    if (step.is_pending()) {
      if (!cursor.halted_at_damage()) break;
      // Only a damaged ring stops the cursor short of a frame the header counts as live. What
      // lies beyond the damage may still be read: go on there, and say what was lost.
      const DamagedRange range = take(skip_damage(pool, cursor, std::max(first, last + 1), std::nullopt));
      if (!range.empty() && range.first <= newest) lost += std::min(range.last, newest) - range.first + 1;
      continue;
    }
    const FrameRef frame = step.frame;
    if (frame.seq > newest) break;
    // A Reset starts over at the tail; what was handed out already is not handed out again.
    if (frame.seq < first || frame.seq <= last) continue;
    bool stop = false;
    if (!deliver(frame, &stop)) {
      cursor.drop_torn_frame();
      continue;
    }
    if (stop) break;
  }
  if (lost != 0) {
    throw Failure(QRLN_ERR_CORRUPT,
                  std::to_string(lost) + " message" + (lost == 1 ? "" : "s") + " up to " +
                      std::to_string(newest) +
                      " cannot be read from the damaged ring; run quorlane doctor on the pool",
                  to_utf8_lossy(path));
  }
  return last;
}

}  // namespace qrl::cli
