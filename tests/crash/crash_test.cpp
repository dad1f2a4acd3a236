// An appender killed before any one of its stores leaves a pool that opens, gives each number
// one payload (to get and to streams alike), streams past the crash and appends the next
// number. The appender is a separate program built with the crash hook; readers run here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "core/frame_header.h"
#include "core/plan.h"
#include "core/pool.h"
#include "core/recovery.h"
#include "core/shared_bytes.h"
#include "crash/crash_scenario.h"
#include "support/temp_dir.h"

namespace qrl::crash_test {
namespace {

using Payloads = std::map<uint64_t, std::vector<uint8_t>>;

// Runs the appender on `path` for the whole scenario; returns its exit status and output.
int run_appender(const std::string& path, long crash_at, uint32_t first, uint32_t count,
                 std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (crash_at > 0) {
      setenv("QUORLANE_CRASH_AT", std::to_string(crash_at).c_str(), 1);
    } else {
      unsetenv("QUORLANE_CRASH_AT");
    }
    const std::string a = std::to_string(first), b = std::to_string(count);
    execl(CRASH_APPEND_PATH, CRASH_APPEND_PATH, path.c_str(), a.c_str(), b.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string fresh_pool(const test_support::TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  ::unlink(path.c_str());
  auto pool = Pool::create(path, PoolOptions{kPoolSize, std::nullopt});
  EXPECT_TRUE(pool.ok());
  return path;
}

// Everything a cursor delivers until it has nothing more, as a stream does: resets are
// followed, numbers already delivered skipped, torn copies dropped.
void drain(const Pool& pool, Cursor& cursor, uint64_t& last, Payloads& got, std::string& why) {
  for (int steps = 0; steps < 100000; ++steps) {
    auto step = cursor.next(pool);
    if (!step.ok()) {
      why += "stream failed: " + step.error().message().value_or("") + "\n";
      return;
    }
    if (step->is_pending()) return;
    if (step->is_reset()) continue;
    std::vector<uint8_t> copy(step->frame.payload.begin(), step->frame.payload.end());
    if (!pool.recheck(step->frame).ok()) {
      cursor.drop_torn_frame();
      continue;
    }
    if (step->frame.seq <= last) continue;
    if (last != 0 && step->frame.seq != last + 1) {
      why += "stream jumped from " + std::to_string(last) + " to " + std::to_string(step->frame.seq) + "\n";
    }
    last = step->frame.seq;
    got[last] = std::move(copy);
  }
  why += "stream never settled\n";
}

Payloads get_all(const Pool& pool) {
  Payloads out;
  const PoolHeader& h = pool.cached_header();
  if (h.empty()) return out;
  for (uint64_t seq = h.oldest_seq; seq <= h.newest_seq; ++seq) {
    auto frame = pool.get(seq);
    if (!frame.ok()) continue;
    std::vector<uint8_t> copy(frame->payload.begin(), frame->payload.end());
    if (pool.recheck(*frame).ok()) out[seq] = std::move(copy);
  }
  return out;
}

// What must hold of the pool at `path` after a crash; returns the faults found.
std::string numbers(const Payloads& p) {
  std::string out;
  for (const auto& [seq, bytes] : p) out += " " + std::to_string(seq) + ":" + std::to_string(payload_index(bytes));
  return out;
}

// Every number the header holds gives one intact payload, in the order they were appended.
std::string check_held(const Pool& pool) {
  std::string why;
  const Payloads by_get = get_all(pool);
  int64_t previous_index = -1;
  for (const auto& [seq, bytes] : by_get) {
    const int64_t index = payload_index(bytes);
    if (index < 0) why += "message " + std::to_string(seq) + " is damaged\n";
    if (index <= previous_index) why += "message " + std::to_string(seq) + " out of order\n";
    previous_index = index;
  }
  const PoolHeader& h = pool.cached_header();
  if (!h.empty() && by_get.size() != h.newest_seq - h.oldest_seq + 1) {
    why += "held numbers missing\n";
  }
  return why;
}

std::string check_after_crash(const std::string& path) {
  auto opened = Pool::open(path);
  if (!opened.ok()) return "open failed: " + opened.error().message().value_or("") + "\n";
  Pool& pool = *opened;
  std::string why = check_held(pool);
  const Payloads by_get = get_all(pool);
  Cursor cursor;
  uint64_t last = 0;
  Payloads by_stream;
  drain(pool, cursor, last, by_stream, why);
  if (by_stream != by_get) why += "get and the stream disagree\n";

  const uint64_t newest = pool.cached_header().newest_seq;
  for (uint32_t i = 0; i < 3; ++i) {
    auto seq = pool.append_with_options(payload(1000 + i), AppendOptions{});
    if (!seq.ok()) return why + "append after the crash failed: " + seq.error().message().value_or("") + "\n";
    if (*seq != newest + 1 + i) {
      why += "append after the crash took " + std::to_string(*seq) + ", not " +
             std::to_string(newest + 1 + i) + "\n";
    }
  }
  // The same stream goes on past the crash, then a fresh one reads the whole pool.
  drain(pool, cursor, last, by_stream, why);
  for (uint32_t i = 0; i < 3; ++i) {
    auto it = by_stream.find(newest + 1 + i);
    if (it == by_stream.end() || payload_index(it->second) != 1000 + i) {
      why += "the stream did not go past the crash\n";
      break;
    }
  }
  Cursor fresh;
  uint64_t fresh_last = 0;
  Payloads all;
  drain(pool, fresh, fresh_last, all, why);
  if (all != get_all(pool)) {
    why += "after the crash, get and a fresh stream disagree:\n  get" + numbers(get_all(pool)) +
           "\n  stream" + numbers(all) + "\n";
  }
  const PoolHeader& h = pool.cached_header();
  if (all.size() != h.newest_seq - h.oldest_seq + 1) why += "held numbers missing after the crash\n";
  return why;
}

// A build before commit 9d73fe9 appending first after the crash of this one, at `path`: it
// recovers nothing, so `unfinished` tells whether the doctor would have warned against it.
// Returns the faults found once this build opens the pool after it.
bool old_order_append(std::span<uint8_t> mapping, std::span<const uint8_t> payload,
                      size_t header_stores, bool* refused = nullptr);

std::string older_build_appends(const std::string& path, bool& unfinished) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot open the copy\n";
  void* p = ::mmap(nullptr, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return "cannot map the copy\n";
  const std::span<uint8_t> mapping(static_cast<uint8_t*>(p), kPoolSize);
  unfinished = plan_recovery(*PoolHeader::decode(mapping), mapping).needed();
  bool refused = false;
  old_order_append(mapping, payload(5000), SIZE_MAX, &refused);
  ::munmap(p, kPoolSize);
  if (refused) return "the older build's append was refused\n";
  auto opened = Pool::open(path);
  if (!opened.ok()) return "open failed: " + opened.error().message().value_or("") + "\n";
  return check_held(*opened);
}

TEST(CrashScenario, MeetsEveryKindOfAppend) {
  test_support::TempDir dir;
  auto pool = Pool::create(dir / "p.quorlane", PoolOptions{kPoolSize, std::nullopt});
  ASSERT_TRUE(pool.ok());
  int wraps = 0, gaps = 0, partial = 0, emptying = 0;
  for (uint32_t i = 0; i < kAppends; ++i) {
    const std::vector<uint8_t> bytes = payload(i);
    auto plan = plan_append(pool->cached_header(), pool->mapped_bytes(), bytes.size());
    ASSERT_TRUE(plan.ok());
    const bool wrapped = plan->frame_off == 0 && pool->cached_header().head_off != 0;
    wraps += plan->wrap_marker;
    gaps += wrapped && !plan->wrap_marker;
    partial += plan->evicts && !plan->empties;
    emptying += plan->empties;
    ASSERT_TRUE(pool->append_with_options(bytes, AppendOptions{}).ok());
  }
  EXPECT_GT(wraps, 0);
  EXPECT_GT(gaps, 0);
  EXPECT_GT(partial, 0);
  EXPECT_GT(emptying, 1);
}

// Each crash state is also handed, as a copy, to an older build that appends first. Only the
// states that the doctor calls an unfinished append are unsafe for it: every other one must
// take its append without damage, and some unfinished ones must not (or the doctor's warning
// would be needless).
TEST(CrashConsistency, EveryKillPointOfTheScenarioRecovers) {
  test_support::TempDir dir;
  std::string counted;
  ASSERT_EQ(run_appender(fresh_pool(dir, "count.quorlane"), 0, 0, kAppends, &counted), 0);
  const long stores = std::stol(counted);
  ASSERT_GT(stores, 500);
  int failures = 0, unfinished_states = 0, unsafe_for_older = 0;
  const std::string copy = dir / "older.quorlane";
  for (long k = 1; k <= stores && failures < 5; ++k) {
    const std::string path = fresh_pool(dir, "p.quorlane");
    ASSERT_EQ(run_appender(path, k, 0, kAppends), 86) << "kill point " << k;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    const std::string why = check_after_crash(path);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << "kill point " << k << " of " << stores << ":\n" << why;
    }
    bool unfinished = false;
    const std::string older = older_build_appends(copy, unfinished);
    unfinished_states += unfinished;
    unsafe_for_older += unfinished && !older.empty();
    if (!unfinished && !older.empty()) {
      ++failures;
      ADD_FAILURE() << "kill point " << k << " of " << stores
                    << ", a state the doctor calls sound, after an older build's append:\n"
                    << older;
    }
  }
  EXPECT_GT(unfinished_states, 0);
  EXPECT_GT(unsafe_for_older, 0);
}

// A reader in its own process, following the pool until told to stop, then writing what it
// was handed as lines "seq index" (index -1: a damaged payload).
pid_t start_reader(const std::string& path, int stop_fd, int report_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  auto pool = Pool::open(path);
  if (!pool.ok()) _exit(3);
  Cursor cursor;
  uint64_t last = 0;
  std::string lines;
  bool stopping = false;
  for (;;) {
    auto step = cursor.next(*pool);
    if (!step.ok()) _exit(4);
    if (step->is_frame()) {
      const int64_t index = payload_index(step->frame.payload);
      if (!pool->recheck(step->frame).ok()) {
        cursor.drop_torn_frame();
      } else if (step->frame.seq > last) {
        last = step->frame.seq;
        lines += std::to_string(last) + " " + std::to_string(index) + "\n";
      }
      continue;
    }
    if (step->is_reset()) continue;
    if (stopping) break;
    char c;
    stopping = read(stop_fd, &c, 1) == 1;  // non-blocking: the stop comes after the last append
  }
  (void)!write(report_fd, lines.data(), lines.size());
  _exit(0);
}

TEST(CrashConsistency, ReadersInAnotherProcessSeeOnlyWhatGetReturns) {
  test_support::TempDir dir;
  std::string counted;
  ASSERT_EQ(run_appender(fresh_pool(dir, "count.quorlane"), 0, 0, kAppends, &counted), 0);
  const long stores = std::stol(counted);
  for (long k = 1; k <= stores; k += 7) {
    SCOPED_TRACE("kill point " + std::to_string(k));
    const std::string path = fresh_pool(dir, "p.quorlane");
    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    const pid_t reader = start_reader(path, stop[0], report[1]);
    close(report[1]);
    ASSERT_EQ(run_appender(path, k, 0, kAppends), 86);
    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok());
    std::vector<uint64_t> after;
    for (uint32_t i = 0; i < 3; ++i) after.push_back(*pool->append_with_options(payload(2000 + i), AppendOptions{}));
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(stop[0]);
    close(stop[1]);
    close(report[0]);

    const Payloads held = get_all(*pool);
    std::istringstream lines(text);
    uint64_t seq;
    int64_t index;
    uint64_t previous = 0;
    while (lines >> seq >> index) {
      EXPECT_GE(index, 0) << "message " << seq << " was handed out damaged";
      EXPECT_GT(seq, previous);
      previous = seq;
      auto it = held.find(seq);
      if (it != held.end()) {
        EXPECT_EQ(payload_index(it->second), index) << "message " << seq;
      }
    }
    EXPECT_EQ(previous, after.back()) << "the reader did not follow past the crash";
  }
}

// The command's output and exit status.
int run_command(const std::vector<std::string>& args, std::string& out) {
  std::string line = QUORLANE_CLI_PATH;
  for (const std::string& a : args) line += " '" + a + "'";
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The payloads here are not message documents, so the doctor's message check always
// complains; every other problem it may name is what the crash left, which opening recovers.
TEST(CrashConsistency, DoctorNamesWhatTheCrashLeftAndOpeningRecoversIt) {
  test_support::TempDir dir;
  std::string counted;
  ASSERT_EQ(run_appender(fresh_pool(dir, "count.quorlane"), 0, 0, kAppends, &counted), 0);
  const long stores = std::stol(counted);
  int recoveries = 0;
  for (long k = 1; k <= stores; k += 5) {
    SCOPED_TRACE("kill point " + std::to_string(k));
    const std::string path = fresh_pool(dir, "p.quorlane");
    ASSERT_EQ(run_appender(path, k, 0, kAppends), 86);
    std::string out;
    const int status = run_command({"doctor", path}, out);
    ASSERT_TRUE(status == 0 || status == 1) << out;
    for (std::istringstream lines(out); std::getline(lines, out);) {
      if (out.rfind("problem", 0) != 0) continue;
      const bool recovery = out.find("problem   recovery: an append did not finish: ") == 0 &&
                            out.find("; opening the pool read-write recovers it, and until then an older "
                                     "build must not append to it") != std::string::npos;
      recoveries += recovery;
      EXPECT_TRUE(recovery || out.find("problem   messages:") == 0) << out;
    }
    ASSERT_EQ(run_command({"info", path}, out), 0) << out;
    run_command({"doctor", path}, out);
    EXPECT_EQ(out.find("problem   recovery"), std::string::npos) << out;
    EXPECT_EQ(out.find("problem   ring"), std::string::npos) << out;
    EXPECT_EQ(out.find("problem   index"), std::string::npos) << out;
  }
  EXPECT_GT(recoveries, 0);
}

// An append as builds before commit 9d73fe9 stored it, stopped after `header_stores` of its
// header stores: pre-publish of an eviction (emptying: oldest_seq, head_off, tail_off,
// tail_next_off; partial: tail_off, tail_next_off, oldest_seq), then frame and index, then
// head_off, tail_off, tail_next_off, oldest_seq and newest_seq. Returns false when the append
// ran to its end. Those builds plan on the header as they find it, with no recovery first;
// `refused` (when given) is set when their plan fails, and then nothing is stored.
bool old_order_append(std::span<uint8_t> mapping, std::span<const uint8_t> payload,
                      size_t header_stores, bool* refused) {
  uint8_t* map = mapping.data();
  const PoolHeader h = *PoolHeader::decode(mapping);
  Result<AppendPlan> planned = plan_append(h, mapping, payload.size());
  if (refused) *refused = !planned.ok();
  if (!planned.ok()) return false;
  const AppendPlan plan = std::move(planned).value();
  const PoolHeader& next = plan.header;
  size_t done = 0;
  auto put = [&](size_t off, uint64_t v) {
    if (done == header_stores) return false;
    shared::store_release_u64(map + off, v);
    ++done;
    return true;
  };
  if (plan.evicts) {
    const bool stored =
        plan.empties ? put(header_off::kOldestSeq, 0) && put(header_off::kHeadOff, plan.frame_off) &&
                           put(header_off::kTailOff, plan.frame_off) &&
                           put(header_off::kTailNextOff, plan.frame_off)
                     : put(header_off::kTailOff, next.tail_off) &&
                           put(header_off::kTailNextOff, next.tail_next_off) &&
                           put(header_off::kOldestSeq, next.oldest_seq);
    if (!stored) return true;
  }
  uint8_t* ring = map + h.ring_offset;
  if (plan.wrap_marker) FrameHeader::wrap_marker().store(ring + plan.wrap_off);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  FrameHeader::for_payload(plan.seq, 1, n, FrameState::Writing).store(ring + plan.frame_off);
  std::memcpy(ring + plan.frame_off + kFrameHeaderSize, payload.data(), n);
  std::memcpy(ring + plan.frame_off + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize);
  FrameHeader::for_payload(plan.seq, 1, n, FrameState::Committed).store(ring + plan.frame_off);
  const uint64_t slot = h.index_offset + (plan.seq % h.index_capacity) * kIndexEntrySize;
  shared::store_release_u64(map + slot, plan.seq);
  shared::store_release_u64(map + slot + 8, plan.frame_off);
  return !(put(header_off::kHeadOff, next.head_off) && put(header_off::kTailOff, next.tail_off) &&
           put(header_off::kTailNextOff, next.tail_next_off) &&
           put(header_off::kOldestSeq, next.oldest_seq) &&
           put(header_off::kNewestSeq, next.newest_seq));
}

// Pools that builds before commit 9d73fe9 left mid-append open and recover like those of this
// build.
TEST(CrashConsistency, StatesLeftByTheOlderStoreOrderRecover) {
  test_support::TempDir dir;
  int failures = 0, states = 0, unopenable_before = 0;
  for (uint32_t i = 0; i < kAppends && failures < 5; ++i) {
    for (size_t stop = 0;; ++stop) {
      const std::string path = fresh_pool(dir, "p.quorlane");
      {
        auto pool = Pool::open(path);
        ASSERT_TRUE(pool.ok());
        for (uint32_t j = 0; j < i; ++j) ASSERT_TRUE(pool->append_with_options(payload(j), AppendOptions{}).ok());
        uint8_t* map = const_cast<uint8_t*>(pool->mapped_bytes().data());
        if (!old_order_append({map, pool->mapped_bytes().size()}, payload(i), stop)) break;
        unopenable_before += !PoolHeader::decode(pool->mapped_bytes())->validate(kPoolSize).ok();
      }
      ++states;
      const std::string why = check_after_crash(path);
      if (!why.empty()) {
        ++failures;
        ADD_FAILURE() << "append " << i << " stopped after " << stop << " header stores:\n" << why;
      }
    }
  }
  EXPECT_GT(states, int{kAppends} * 5);
  EXPECT_GT(unopenable_before, 0);  // the states that made builds before 9d73fe9 fail to open
}


// An append in the store order of the format's own description, stopped before its
// `stores`-th store: wrap marker, Writing header, payload, commit marker, Committed header,
// index seq and frame offset, then the header fields in the order of their offsets. With no
// recovery first, as any other implementation of the format appends. Returns false when the
// append ran to its end; `refused` as in old_order_append.
bool design_order_append(std::span<uint8_t> mapping, std::span<const uint8_t> payload,
                         size_t stores, bool* refused = nullptr) {
  uint8_t* map = mapping.data();
  const PoolHeader h = *PoolHeader::decode(mapping);
  Result<AppendPlan> planned = plan_append(h, mapping, payload.size());
  if (refused) *refused = !planned.ok();
  if (!planned.ok()) return false;
  const AppendPlan plan = std::move(planned).value();
  const PoolHeader& next = plan.header;
  uint8_t* ring = map + h.ring_offset;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  uint8_t* frame = ring + plan.frame_off;
  size_t done = 0;
  auto step = [&](auto&& store) {
    if (done == stores) return false;
    store();
    ++done;
    return true;
  };
  auto put = [&](size_t off, uint64_t v) { return step([&] { shared::store_release_u64(map + off, v); }); };
  const uint64_t slot = h.index_offset + (plan.seq % h.index_capacity) * kIndexEntrySize;
  return !((!plan.wrap_marker || step([&] { FrameHeader::wrap_marker().store(ring + plan.wrap_off); })) &&
           step([&] { FrameHeader::for_payload(plan.seq, 1, n, FrameState::Writing).store(frame); }) &&
           step([&] { std::memcpy(frame + kFrameHeaderSize, payload.data(), n); }) &&
           step([&] { std::memcpy(frame + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize); }) &&
           step([&] { FrameHeader::for_payload(plan.seq, 1, n, FrameState::Committed).store(frame); }) &&
           put(slot, plan.seq) && put(slot + 8, plan.frame_off) &&
           put(header_off::kHeadOff, next.head_off) && put(header_off::kTailOff, next.tail_off) &&
           put(header_off::kTailNextOff, next.tail_next_off) &&
           put(header_off::kOldestSeq, next.oldest_seq) &&
           put(header_off::kNewestSeq, next.newest_seq));
}

// The pool file at `path`, mapped read-write without opening it as a Pool (no recovery).
class RawMapping {
 public:
  explicit RawMapping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) map_ = static_cast<uint8_t*>(p);
  }
  ~RawMapping() {
    if (map_) ::munmap(map_, kPoolSize);
  }
  RawMapping(const RawMapping&) = delete;
  RawMapping& operator=(const RawMapping&) = delete;
  std::span<uint8_t> bytes() const { return {map_, map_ ? kPoolSize : 0}; }

 private:
  uint8_t* map_ = nullptr;
};

// After a crash state at `path` (left as it is): an append by the planner's rules alone, on
// one copy, and this build's open and append, on another. This build must do no worse: it
// appends wherever the planner does, reads the new message back, and keeps every message of
// `before` that the planner keeps. `before` are the messages read before the crashed append
// (or the damage) began, less those that append may already have overwritten (numbers below
// `given_up`). `planner_worse` counts states that the planner's rules refuse or lose messages in.
std::string no_worse_than_the_planner(const std::string& path, const Payloads& before,
                                      uint64_t given_up, const std::vector<uint8_t>& bytes,
                                      int& planner_worse, uint64_t* numbers = nullptr) {
  // The messages of `before` that no longer read back, or "refused"/"new message lost".
  auto losses = [&](const Pool& pool, uint64_t seq) {
    std::set<std::string> lost;
    const Payloads after = get_all(pool);
    auto it = after.find(seq);
    if (it == after.end() || it->second != bytes) lost.insert("the new message");
    const PoolHeader& h = pool.cached_header();
    for (const auto& [s, b] : before) {
      if (h.empty() || s < given_up || s < h.oldest_seq || s > h.newest_seq || s == seq) continue;
      auto found = after.find(s);
      if (found == after.end() || found->second != b) lost.insert("message " + std::to_string(s));
    }
    return lost;
  };
  const std::string planner_copy = path + ".planner", build_copy = path + ".build";
  std::filesystem::copy_file(path, planner_copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(path, build_copy, std::filesystem::copy_options::overwrite_existing);
  bool refused = false;
  uint64_t planner_seq = 0;
  {
    RawMapping raw(planner_copy);
    if (raw.bytes().empty()) return "cannot map the copy\n";
    planner_seq = PoolHeader::decode(raw.bytes())->newest_seq + 1;
    design_order_append(raw.bytes(), bytes, SIZE_MAX, &refused);
  }
  std::set<std::string> planner_lost;
  if (!refused) {
    // Opening read-write recovers, so this read comes after the planner's append.
    auto pool = Pool::open(planner_copy);
    if (!pool.ok()) return "after the planner's append, open failed: " + pool.error().message().value_or("") + "\n";
    planner_lost = losses(*pool, planner_seq);
  }
  planner_worse += refused || !planner_lost.empty();
  auto pool = Pool::open(build_copy);
  if (!pool.ok()) return "open failed: " + pool.error().message().value_or("") + "\n";
  auto seq = pool->append_with_options(bytes, AppendOptions{});
  if (!seq.ok()) {
    return refused ? "" : "this build's append failed: " + seq.error().message().value_or("") + "\n";
  }
  std::string why;
  if (numbers) numbers[0] = refused ? 0 : planner_seq, numbers[1] = *seq;
  for (const std::string& lost : losses(*pool, *seq)) {
    if (!planner_lost.count(lost)) why += "this build lost " + lost + ", the planner kept it\n";
  }
  return why;
}

// Appends of the format's own store order, stopped at every store over the whole scenario
// (full rings evicted through tail_next_off, emptying evictions, wraps and gaps): the planner
// takes the next append without losing a message; this build must do as well.
TEST(CrashConsistency, EveryKillPointOfThePlainStoreOrderAppendsNoWorseThanThePlanner) {
  test_support::TempDir dir;
  const std::string path = dir / "p.quorlane", steady = dir / "steady.quorlane";
  int failures = 0, states = 0, planner_worse = 0;
  ::unlink(steady.c_str());
  ASSERT_TRUE(Pool::create(steady, PoolOptions{kPoolSize, std::nullopt}).ok());
  for (uint32_t i = 0; i < kAppends && failures < 5; ++i) {
    Payloads before;
    uint64_t given_up = 0;
    {
      auto pool = Pool::open(steady);
      ASSERT_TRUE(pool.ok());
      before = get_all(*pool);
      auto plan = plan_append(pool->cached_header(), pool->mapped_bytes(), payload(i).size());
      ASSERT_TRUE(plan.ok());
      given_up = plan->empties ? UINT64_MAX : plan->header.oldest_seq;
    }
    for (size_t stop = 0;; ++stop) {
      std::filesystem::copy_file(steady, path, std::filesystem::copy_options::overwrite_existing);
      {
        RawMapping raw(path);
        ASSERT_FALSE(raw.bytes().empty());
        if (!design_order_append(raw.bytes(), payload(i), stop)) break;
      }
      ++states;
      const std::string why = no_worse_than_the_planner(path, before, given_up, payload(i + 1), planner_worse);
      if (!why.empty()) {
        ++failures;
        ADD_FAILURE() << "append " << i << " stopped before store " << stop << ":\n" << why;
      }
    }
    auto pool = Pool::open(steady);
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool->append_with_options(payload(i), AppendOptions{}).ok());
  }
  EXPECT_GT(states, int{kAppends} * 10);
  EXPECT_GT(planner_worse, 0);  // states the plain store order leaves that no append mends
}


// Headers that disagree with their frames, as damage or another appender leaves them: the
// planner's rules append the next number to each, and so must this build, keeping what reads.
TEST(CrashConsistency, HeadersThatDisagreeWithTheirFramesTakeTheNextAppend) {
  test_support::TempDir dir;
  const std::string path = dir / "p.quorlane";
  auto bytes = [](uint32_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); };
  // 184-byte frames: the ring holds the newest 19 of 200. 512-byte frames: 7 fill it exactly.
  struct Case {
    const char* name;
    uint32_t payload_len, appends;
    size_t stores;   // of one more append in the plain store order (SIZE_MAX: none)
    bool tail_lost;  // the message at the tail no longer reads
    std::function<void(uint8_t*, const PoolHeader&)> damage;
  };
  auto set_u64 = [](size_t off, uint64_t v) {
    return [off, v](uint8_t* map, const PoolHeader&) { shared::store_release_u64(map + off, v); };
  };
  const Case cases[] = {
      {"bounds 3 to 9 over frames of 182 to 200", 112, 200, SIZE_MAX, false,
       [&](uint8_t* map, const PoolHeader& h) {
         set_u64(header_off::kOldestSeq, 3)(map, h);
         set_u64(header_off::kNewestSeq, 9)(map, h);
       }},
      {"a committed frame over the tail of a full ring, header not stored", 440, 7, 6, true, nullptr},
      {"that frame left Writing", 440, 7, 3, true, nullptr},
      {"a Writing tail frame with a valid tail_next_off", 112, 200, SIZE_MAX, true,
       [](uint8_t* map, const PoolHeader& h) {
         shared::store_release_u32(map + h.ring_offset + h.tail_off + frame_off::kState,
                                   static_cast<uint32_t>(FrameState::Writing));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    Payloads before;
    uint64_t given_up = 0;
    {
      auto pool = Pool::create(path, PoolOptions{kPoolSize, std::nullopt});
      ASSERT_TRUE(pool.ok());
      for (uint32_t i = 1; i <= c.appends; ++i) {
        ASSERT_TRUE(pool->append_with_options(bytes(c.payload_len, uint8_t(i)), AppendOptions{}).ok());
      }
      before = get_all(*pool);
      ASSERT_EQ(before.begin()->first, c.appends == 200 ? 182u : 1u);
      given_up = pool->cached_header().oldest_seq + c.tail_lost;
    }
    {
      RawMapping raw(path);
      ASSERT_FALSE(raw.bytes().empty());
      const PoolHeader h = *PoolHeader::decode(raw.bytes());
      if (c.damage) c.damage(raw.bytes().data(), h);
      if (c.stores != SIZE_MAX) {
        ASSERT_TRUE(design_order_append(raw.bytes(), bytes(c.payload_len, 0xee), c.stores));
      }
    }
    int planner_worse = 0;
    uint64_t numbers[2] = {0, 0};
    EXPECT_EQ(no_worse_than_the_planner(path, before, given_up, bytes(c.payload_len, 0x5a), planner_worse, numbers), "");
    EXPECT_EQ(planner_worse, 0);
    EXPECT_NE(numbers[0], 0u);
    EXPECT_EQ(numbers[1], numbers[0]);
  }
}

}  // namespace
}  // namespace qrl::crash_test
