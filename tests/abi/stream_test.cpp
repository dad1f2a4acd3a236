// Streams against real concurrency: other processes appending, rings that wrap, readers that
// are lapped, and frames that do not decode.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "core/pool_format.h"
#include "core/shared_bytes.h"
#include "quorlane.h"
#include "support/temp_dir.h"

namespace {

// Reads pools through streams while other processes or threads use them, and checks the content of
// what comes out, not just the count. The fixture gives each test a temporary directory and a
// client; pool handles from create and open are freed by the test, and path_of names the backing
// file for tests that go below the C interface. Messages built by message_json are stored by
// append, collected by drain and picked apart by field. Forked children work in the same directory
// and report by exit code, with pipes where the order of steps matters.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qrln_client_new(dir_.path().c_str(), &client_, nullptr), 0); }
  void TearDown() override { qrln_client_free(client_); }

  // A failure is recorded without ending the test, so null can come back to the caller.
  qrln_pool* create(const char* name, uint64_t size) {
    qrln_pool* pool = nullptr;
    EXPECT_EQ(qrln_pool_create(client_, name, size, &pool, nullptr), 0);
    return pool;
  }
  qrln_pool* open(const char* name) {
    qrln_pool* pool = nullptr;
    EXPECT_EQ(qrln_pool_open(client_, name, &pool, nullptr), 0);
    return pool;
  }
  std::string path_of(const char* name) { return dir_.file(std::string(name) + ".quorlane"); }

  qrl::test_support::TempDir dir_;
  qrln_client* client_ = nullptr;
};

// {"k":K,"w":W,"pad":"...","sum":K*31+W}: a message that checks itself.
std::string message_json(uint64_t writer, uint64_t k, size_t pad) {
  // For writer 1, k 7 and no padding this gives {"k":7,"w":1,"pad":"","sum":218}, since 7 * 31 + 1
  // = 218. The padding changes the frame length without touching the sum.
  return "{\"k\":" + std::to_string(k) + ",\"w\":" + std::to_string(writer) + ",\"pad\":\"" +
         std::string(pad, 'p') + "\",\"sum\":" + std::to_string(k * 31 + writer) + "}";
}

// Searches the text for the quoted name followed directly by a colon and parses the digits after
// the first hit. It is no JSON parser: a space before the colon hides the field. An absent field
// gives UINT64_MAX, so it cannot pass for a small number.
uint64_t field(const std::string& text, const char* name) {
  std::string key = std::string("\"") + name + "\":";
  size_t at = text.find(key);
  return at == std::string::npos ? UINT64_MAX : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Text without any of the three fields fails too: in 64-bit wrapping arithmetic the left side is
// 2^64 - 1 and the right side 2^64 - 32.
bool self_consistent(const std::string& text) {
  return field(text, "sum") == field(text, "k") * 31 + field(text, "w");
}

void append(qrln_pool* pool, const std::string& json) {
  qrln_buf out{};
  qrln_error* err = nullptr;
  int32_t rc = qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                                     nullptr, 0, 0, &out, &err);
  // ASSERT_EQ returns from this helper only; the caller carries on after a failed append.
  ASSERT_EQ(rc, 0) << (err ? err->message : "");
  qrln_buf_free(&out);
}

// Every message the stream hands out until it ends (or `limit` are read).
std::vector<std::string> drain(qrln_stream* s, size_t limit = SIZE_MAX) {
  std::vector<std::string> got;
  qrln_buf out{};
  // The limit is tested before the next call, so no message is taken from the stream and then
  // lost. End of stream (0) and an error (-1) both stop the loop, so callers compare what they got
  // with what they expect.
  while (got.size() < limit && qrln_stream_next(s, &out, nullptr) == 1) {
    got.emplace_back(reinterpret_cast<char*>(out.data), out.len);
    qrln_buf_free(&out);
  }
  return got;
}

// Tries the numbers upwards from 1 and returns the first that can still be read. Numbering starts
// at 1, which leaves 0 free to mean that none was found. The answer holds only while nobody
// appends.
uint64_t oldest_live(qrln_pool* pool, uint64_t newest) {
  for (uint64_t s = 1; s <= newest; ++s) {
    qrln_buf out{};
    if (qrln_pool_get_json(pool, s, &out, nullptr) == 0) {
      qrln_buf_free(&out);
      return s;
    }
  }
  return 0;
}

TEST_F(StreamTest, WrappedRingFromTheOldestOrFromSince) {
  qrln_pool* pool = create("wrap", 8192);  // 3584-byte ring: a few hundred-byte frames
  // Padding runs from 40 to 129 bytes (k = 1 gives 47, k = 13 gives 41), so frames of changing
  // length meet the end of the ring at different places. The padding alone exceeds 3584 bytes in
  // total, so the first messages must be evicted.
  for (uint64_t k = 1; k <= 100; ++k) append(pool, message_json(0, k, 40 + (k * 7) % 90));
  uint64_t oldest = oldest_live(pool, 100);
  ASSERT_GT(oldest, 1u);

  struct {
    bool has_since;
    uint64_t since;
    uint64_t first;
  } cases[] = {{false, 0, oldest}, {true, 1, oldest}, {true, oldest + 3, oldest + 3}, {true, 100, 100}};
  // Without since, or with a since that is already evicted, reading starts at the oldest live
  // message. A live since is inclusive: 100 yields just message 100.
  for (const auto& c : cases) {
    qrln_stream* s = nullptr;
    // No message limit is set, so the 300 ms timeout is what ends drain.
    ASSERT_EQ(qrln_stream_open(pool, c.since, c.has_since, 0, 0, 300, 1, &s, nullptr), 0);
    std::vector<std::string> got = drain(s);
    qrln_stream_free(s);
    ASSERT_EQ(got.size(), 100 - c.first + 1) << "since " << c.since;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(field(got[i], "seq"), c.first + i);
      EXPECT_EQ(field(got[i], "k"), c.first + i);
    }
  }
  qrln_pool_free(pool);
}

TEST_F(StreamTest, LappedReaderOnlyMovesForwardThroughIntactMessages) {
  qrln_pool* pool = create("lapped", 16384);
  constexpr uint64_t kFirst = 10;    // appended before the reader starts
  constexpr uint64_t kLap = 3000;    // appended while the reader pauses: many times the ring
  constexpr uint64_t kTotal = 6000;  // the rest races the reader
  // The writer signals on lapped, once after message 10 and once after message 3000. The reader
  // answers on resume when it has taken three messages.
  int lapped[2], resume[2];
  ASSERT_EQ(pipe(lapped), 0);
  ASSERT_EQ(pipe(resume), 0);
  pid_t child = fork();
  if (child == 0) {
    qrln_pool* writer = open("lapped");
    char c;
    for (uint64_t k = 1; k <= kTotal; ++k) {
      append(writer, message_json(1, k, k % 120));
      // The writer blocks here until the reader has its first three messages. Without this stop it
      // could overwrite them before the stream is even opened.
      if (k == kFirst && (write(lapped[1], "f", 1) != 1 || read(resume[0], &c, 1) != 1)) _exit(2);
      if (k == kLap && write(lapped[1], "l", 1) != 1) _exit(3);
    }
    qrln_pool_free(writer);
    // _exit skips the destructors of the forked copy, so the child does not clean up the temporary
    // directory the parent is still using.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(lapped[0], &c, 1), 1);
  qrln_stream* s = nullptr;
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, 0, 0, 20000, 1, &s, nullptr), 0);
  uint64_t last = 0, delivered = 0, skipped = 0;
  std::optional<uint64_t> first_after_lap;
  qrln_buf out{};
  // Testing last first ends the loop as soon as message 6000 has arrived, without waiting for the
  // timeout. That message is the newest, so no later append can evict it.
  while (last < kTotal && qrln_stream_next(s, &out, nullptr) == 1) {
    std::string text(reinterpret_cast<char*>(out.data), out.len);
    qrln_buf_free(&out);
    uint64_t seq = field(text, "seq");
    ASSERT_GT(seq, last) << "delivered twice or backwards";
    ASSERT_TRUE(self_consistent(text)) << text;
    ASSERT_EQ(field(text, "k"), seq);
    // Adds the numbers jumped over: going from 3 to 2950 would add 2946, and consecutive numbers
    // add nothing.
    skipped += seq - last - 1;
    // delivered is still 3 while the fourth message is handled, so this records where the stream
    // resumed after the pause.
    if (delivered == 3 && !first_after_lap) first_after_lap = seq;
    last = seq;
    ++delivered;
    if (delivered == 3) {
      // Three messages in, the reader stands still until the writer has lapped it.
      ASSERT_EQ(write(resume[1], "r", 1), 1);
      ASSERT_EQ(read(lapped[0], &c, 1), 1);
    }
    if (delivered % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // fall behind
  }
  // The stream's own count of what it lost is exactly the numbers it never handed out.
  uint64_t dropped = UINT64_MAX;
  ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
  EXPECT_EQ(dropped, skipped);
  qrln_stream_free(s);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(last, kTotal);
  // The frames after the third were overwritten while the reader stood still: it went on from
  // the oldest live message, far past them, and never handed out what it had lost.
  ASSERT_TRUE(first_after_lap.has_value());
  EXPECT_GT(*first_after_lap, kFirst);
  EXPECT_GT(skipped, 0u);
  // Each step adds seq - last to the two counters together, so their sum is the last number
  // reached.
  EXPECT_EQ(delivered + skipped, kTotal);
  for (int fd : {lapped[0], lapped[1], resume[0], resume[1]}) close(fd);
  qrln_pool_free(pool);
}

TEST_F(StreamTest, AppendersInSeveralProcessesReachOneReaderExactlyOnceInOrder) {
  constexpr int kWriters = 4;
  constexpr uint64_t kEach = 150;
  qrln_pool* pool = create("many", 4 << 20);  // holds everything: nothing is evicted
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    qrln_pool* p = open("many");
    qrln_stream* s = nullptr;
    // The limit of 4 * 150 = 600 messages ends the stream once everything has arrived; 30 seconds
    // is the fallback if something is missing.
    if (qrln_stream_open(p, 0, 0, kWriters * kEach, 1, 30000, 1, &s, nullptr) != 0) _exit(10);
    // The stream has to keep working after the handle it was opened from is freed.
    qrln_pool_free(p);
    // Reports ready only after the stream is open, so the writers start with a reader already in
    // place.
    if (write(ready[1], "r", 1) != 1) _exit(11);
    std::vector<std::string> got = drain(s);
    qrln_stream_free(s);
    if (got.size() != kWriters * kEach) _exit(12);
    // Holds the last k seen from each writer. If writer 2 stands at 4, its next message must carry
    // 5: a repeated 4 or a jump to 6 ends in exit status 14. Writers may interleave freely, but
    // the order within each one must survive.
    uint64_t next_k[kWriters] = {};
    for (size_t i = 0; i < got.size(); ++i) {
      if (field(got[i], "seq") != i + 1) _exit(13);
      uint64_t w = field(got[i], "w"), k = field(got[i], "k");
      if (w >= kWriters || k != next_k[w] + 1 || !self_consistent(got[i])) _exit(14);
      next_k[w] = k;
    }
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      qrln_pool* p = open("many");
      for (uint64_t k = 1; k <= kEach; ++k) append(p, message_json(w, k, 20));
      qrln_pool_free(p);
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  // The status tells which check failed: 10 and 11 are setup, 12 the count, 13 the sequence
  // numbers, 14 the content.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "reader check failed";
  close(ready[0]);
  close(ready[1]);
  qrln_pool_free(pool);
}

TEST_F(StreamTest, WaitingStreamSeesAnotherProcessesAppend) {
  qrln_pool* pool = create("wait", 0);
  qrln_stream* s = nullptr;
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, 1, 1, 10000, 1, &s, nullptr), 0);
  // Taken before the fork, so the measured time also includes the child's start and its wait for
  // the stream. It can overstate the wake-up delay but not hide it.
  auto appended_at = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    // Append only once the stream is waiting: it counts itself in the header while it waits.
    auto engine = qrl::Pool::open(path_of("wait"));
    if (!engine.ok()) _exit(2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the shared header through a mapping of its own. Appending before the count rises would
    // let the stream find the message at once, and the wake-up would go untested.
    while (qrl::shared::load_acquire_u32(engine->mapped_bytes().data() + qrl::header_off::kWaitRequests) == 0) {
      if (std::chrono::steady_clock::now() > until) _exit(3);
      std::this_thread::yield();
    }
    qrln_pool* p = open("wait");
    append(p, "{\"hello\":1}");
    qrln_pool_free(p);
    _exit(0);
  }
  std::vector<std::string> got = drain(s);
  auto waited = std::chrono::steady_clock::now() - appended_at;
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stream was never seen waiting";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "hello"), 1u);
  // Generous bound: the poll interval is 50 ms; anything near the 10 s deadline is a miss.
  EXPECT_LT(waited, std::chrono::seconds(5));
  qrln_stream_free(s);
  qrln_pool_free(pool);
}

TEST_F(StreamTest, UndecodableFrameFailsOnceAndDoesNotCount) {
  qrln_pool* pool = create("bad", 0);
  append(pool, "{\"k\":1}");
  {
    // Goes below the C interface to store five raw bytes as message 2, between two good ones. The
    // 1 in the options is the timestamp that is read back at the end of the test.
    auto engine = qrl::Pool::open(path_of("bad"));
    ASSERT_TRUE(engine.ok());
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(engine->append_with_options(junk, qrl::AppendOptions{1, qrl::Durability::Fast}).ok());
  }
  append(pool, "{\"k\":3}");
  qrln_stream* s = nullptr;
  // With a limit of two messages, the steps are message 1, the failure on 2, message 3, then the
  // end. Had the failure counted, message 3 would not be delivered.
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, 2, 1, 2000, 1, &s, nullptr), 0);
  qrln_buf out{};
  qrln_error* err = nullptr;
  ASSERT_EQ(qrln_stream_next(s, &out, &err), 1);
  qrln_buf_free(&out);
  ASSERT_EQ(qrln_stream_next(s, &out, &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, QRLN_ERR_CORRUPT);
  EXPECT_STREQ(err->message, "missing meta");
  qrln_error_free(err);
  ASSERT_EQ(qrln_stream_next(s, &out, nullptr), 1);  // the failed frame did not count
  EXPECT_EQ(field(std::string(reinterpret_cast<char*>(out.data), out.len), "seq"), 3u);
  qrln_buf_free(&out);
  EXPECT_EQ(qrln_stream_next(s, &out, nullptr), 0);
  qrln_stream_free(s);

  // A get of the same number reports the same decoding failure; the lite3 reader hands it out.
  err = nullptr;
  EXPECT_EQ(qrln_pool_get_json(pool, 2, &out, &err), -1);
  EXPECT_EQ(err->code, QRLN_ERR_CORRUPT);
  qrln_error_free(err);
  qrln_lite3_frame frame{};
  ASSERT_EQ(qrln_pool_get_lite3(pool, 2, &frame, nullptr), 0);
  EXPECT_EQ(frame.payload_len, 5u);
  EXPECT_EQ(frame.timestamp_ns, 1u);
  qrln_lite3_frame_free(&frame);
  qrln_pool_free(pool);
}

TEST_F(StreamTest, DamagedLite3IsRefusedOrStoredReadably) {
  qrln_pool* pool = create("fuzz", 4 << 20);
  const char* tags[] = {"a", "bb"};
  const std::string json = R"({"k":[1,2.5,"s",{"x":null}],"o":{"p":true}})";
  qrln_buf out{};
  ASSERT_EQ(qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(), tags,
                                  2, 0, &out, nullptr),
            0);
  qrln_buf_free(&out);
  qrln_lite3_frame good{};
  ASSERT_EQ(qrln_pool_get_lite3(pool, 1, &good, nullptr), 0);
  // Copied out before the frame is freed, as the undamaged payload that every round starts from.
  std::vector<uint8_t> base(good.payload, good.payload + good.payload_len);
  qrln_lite3_frame_free(&good);

  uint32_t seed = 99;
  // A generator with a fixed seed, so each run makes the same damage. The shift drops the low
  // bits, which repeat after short periods in a generator modulo 2^32.
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  int stored = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bad = base;
    if (round % 10 == 0) {
      // Every tenth round cuts the payload short, to a length from 0 up to one byte less than the
      // original.
      bad.resize(rnd() % base.size());
    } else {
      // Changes one to three bytes. The XOR value lies between 1 and 255, because 0 would leave
      // the byte as it was.
      for (int i = 0, n = 1 + rnd() % 3; i < n; ++i) bad[rnd() % bad.size()] ^= static_cast<uint8_t>(1 + rnd() % 255);
    }
    uint64_t seq = 0;
    qrln_error* err = nullptr;
    if (qrln_pool_append_lite3(pool, bad.data(), bad.size(), 0, &seq, &err) != 0) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, QRLN_ERR_CORRUPT) << err->message;
      qrln_error_free(err);
      continue;
    }
    ++stored;
    qrln_lite3_frame back{};
    // A payload that was accepted must come back byte for byte, damage included. Turning it into
    // JSON may still fail, but only with the corrupt code.
    ASSERT_EQ(qrln_pool_get_lite3(pool, seq, &back, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.payload, back.payload + back.payload_len), bad);
    qrln_lite3_frame_free(&back);
    if (qrln_pool_get_json(pool, seq, &out, &err) == 0) {
      qrln_buf_free(&out);
    } else {
      EXPECT_EQ(err->code, QRLN_ERR_CORRUPT) << err->message;
      qrln_error_free(err);
    }
  }
  // Guards against a run in which every payload was refused and the checks on stored ones did not
  // execute.
  EXPECT_GT(stored, 0);
  qrln_pool_free(pool);
}

// The JSON reads write into a buffer the thread keeps: every text stays exactly the appended
// one whatever came before it on the thread (a larger text, a failed read, a stream step), and
// threads reading one pool at once do not mix their texts.
TEST_F(StreamTest, JsonReadsOnOneThreadOrManyGiveExactTexts) {
  qrln_pool* pool = create("texts", 8u << 20);
  ASSERT_NE(pool, nullptr);
  const size_t pads[] = {0, 200000, 3, 70000, 1};  // above and below what the thread keeps
  std::vector<std::string> texts;
  for (size_t i = 0; i < std::size(pads); ++i) {
    const std::string json = message_json(1, i, pads[i]);
    qrln_buf out{};
    ASSERT_EQ(qrln_pool_append_json(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                                    nullptr, 0, 0, &out, nullptr), 0);
    // Keeps the text the append returned, as the reference for later reads. The message with
    // number n sits at index n - 1.
    texts.emplace_back(reinterpret_cast<char*>(out.data), out.len);
    qrln_buf_free(&out);
  }
  auto get = [pool](uint64_t seq) -> std::optional<std::string> {
    qrln_buf out{};
    qrln_error* err = nullptr;
    if (qrln_pool_get_json(pool, seq, &out, &err) != 0) {
      qrln_error_free(err);
      return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(out.data), out.len);
    qrln_buf_free(&out);
    return text;
  };
  // The order puts a short text right after the 200000-byte one (2, then 3) and good reads right
  // after failed ones. Number 99 does not exist, as only five messages were appended.
  for (uint64_t seq : {2, 3, 99, 1, 4, 5, 99, 3}) {
    if (seq == 99) {
      EXPECT_FALSE(get(seq).has_value());
    } else {
      EXPECT_EQ(get(seq), texts[seq - 1]) << seq;
    }
  }
  qrln_stream* s = nullptr;
  // No timeout is given here; the limit of five messages ends the stream.
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, texts.size(), 1, 0, 0, &s, nullptr), 0);
  EXPECT_EQ(drain(s), texts);
  qrln_stream_free(s);

  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of wrong, and the elements are read after the joins, so no lock is needed.
    readers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads start at different messages: in round 0 they read 1, 2, 3 and 4, so long and
        // short texts are produced side by side.
        const uint64_t seq = (round + t) % texts.size() + 1;
        if (get(seq) != texts[seq - 1]) ++wrong[t];
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  qrln_pool_free(pool);
}

TEST_F(StreamTest, StreamReadsTheFileItsHandleOpenedAfterThePathIsReplaced) {
  qrln_pool* old_pool = create("moved", 65536);
  append(old_pool, message_json(0, 1, 0));
  // Another pool takes the path; the old file lives on under another name.
  ASSERT_EQ(std::rename(path_of("moved").c_str(), path_of("elsewhere").c_str()), 0);
  qrln_pool* new_pool = create("moved", 65536);
  append(new_pool, message_json(0, 7, 0));
  append(new_pool, message_json(0, 8, 0));

  qrln_stream* from_old = nullptr;
  qrln_stream* from_new = nullptr;
  // Two messages each, or whatever a few seconds bring.
  ASSERT_EQ(qrln_stream_open(old_pool, 0, 0, 2, 1, 5000, 1, &from_old, nullptr), 0);
  ASSERT_EQ(qrln_stream_open(new_pool, 0, 0, 2, 1, 5000, 1, &from_new, nullptr), 0);
  // The old handle's stream outlives it and still sees appends to its file.
  append(old_pool, message_json(0, 2, 0));
  qrln_pool_free(old_pool);
  std::vector<uint64_t> old_ks, new_ks;
  for (const std::string& text : drain(from_old)) old_ks.push_back(field(text, "k"));
  for (const std::string& text : drain(from_new)) new_ks.push_back(field(text, "k"));
  // The two pools use different k values, so a stream reading the wrong file would show up here.
  EXPECT_EQ(old_ks, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(new_ks, (std::vector<uint64_t>{7, 8}));
  qrln_stream_free(from_old);
  qrln_stream_free(from_new);
  qrln_pool_free(new_pool);
}

TEST_F(StreamTest, InPlaceViewsAreWholeOnlyWhenTheCheckSaysSo) {
  qrln_pool* pool = create("views", 16384);
  for (uint64_t k = 1; k <= 3; ++k) append(pool, message_json(0, k, 20));
  qrln_stream* s = nullptr;
  ASSERT_EQ(qrln_stream_open(pool, 0, 0, 0, 0, 2000, 1, &s, nullptr), 0);
  qrln_error* err = nullptr;
  qrln_lite3_view view{};
  // The refused call must not use up a message: the next view still has number 1.
  EXPECT_EQ(qrln_lite3_stream_next_view(s, nullptr, &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "out_view is null");
  qrln_error_free(err);

  // An intact view holds exactly the stored bytes.
  ASSERT_EQ(qrln_lite3_stream_next_view(s, &view, nullptr), 1);
  EXPECT_EQ(view.seq, 1u);
  qrln_lite3_frame copy{};
  ASSERT_EQ(qrln_pool_get_lite3(pool, 1, &copy, nullptr), 0);
  ASSERT_EQ(view.payload_len, copy.payload_len);
  EXPECT_EQ(std::memcmp(view.payload, copy.payload, copy.payload_len), 0);
  EXPECT_EQ(view.timestamp_ns, copy.timestamp_ns);
  EXPECT_EQ(qrln_lite3_stream_check(s, &view, nullptr), 1);
  qrln_lite3_view foreign = view;
  // Same number, length and bytes, but at an address outside the stream's pool, which the check
  // has to reject. copy must stay allocated until then, since foreign points into it.
  foreign.payload = copy.payload;
  err = nullptr;
  EXPECT_EQ(qrln_lite3_stream_check(s, &foreign, &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "view is not of this stream");
  qrln_error_free(err);
  qrln_lite3_frame_free(&copy);

  // The copying next goes on after a view.
  qrln_lite3_frame frame{};
  ASSERT_EQ(qrln_lite3_stream_next(s, &frame, nullptr), 1);
  EXPECT_EQ(frame.seq, 2u);
  qrln_lite3_frame_free(&frame);

  // A view overwritten before its check: it is dropped, and the stream goes on at the oldest
  // message left, counting every number in between as dropped.
  ASSERT_EQ(qrln_lite3_stream_next_view(s, &view, nullptr), 1);
  EXPECT_EQ(view.seq, 3u);
  // Appends 397 messages to a 16384-byte pool while the view of message 3 is still held, enough to
  // overwrite the bytes it points at.
  for (uint64_t k = 4; k <= 400; ++k) append(pool, message_json(0, k, 20));
  EXPECT_EQ(qrln_lite3_stream_check(s, &view, nullptr), 0);
  ASSERT_EQ(qrln_lite3_stream_next_view(s, &view, nullptr), 1);
  const uint64_t resumed = view.seq;
  EXPECT_GT(resumed, 4u);
  EXPECT_EQ(qrln_lite3_stream_check(s, &view, nullptr), 1);
  uint64_t dropped = 0;
  ASSERT_EQ(qrln_stream_dropped(s, &dropped), 0);
  // Message 3 was handed out but failed its check, so it counts as dropped along with everything
  // up to the resumed one. Resuming at 350 would mean 3 to 349, which is 347 numbers.
  EXPECT_EQ(dropped, resumed - 3);
  qrln_stream_free(s);
  qrln_pool_free(pool);
}

}  // namespace
