// The C++ API: owning, move-only wrappers that turn C error records into exceptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>

#include "quorlane.hpp"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorlane::Client;
using quorlane::CreateOptions;
using quorlane::Error;
using quorlane::ErrorCode;
using quorlane::Pool;
using quorlane::Stream;
using quorlane::StreamOptions;

// Each object owns a C handle, and a copy would lead to freeing it twice. Moves must not throw, so
// that containers can relocate these objects by moving. Breaking either rule stops the build.
static_assert(!std::is_copy_constructible_v<Client> &&
              std::is_nothrow_move_constructible_v<Client>);
static_assert(!std::is_copy_constructible_v<Pool> && std::is_nothrow_move_constructible_v<Pool>);
static_assert(!std::is_copy_constructible_v<Stream> &&
              std::is_nothrow_move_constructible_v<Stream>);

class CppApiTest : public ::testing::Test {
 protected:
  // Runs `f`, which must throw, and returns the error.
  template <class F>
  static Error thrown(F&& f) {
    // Returns a copy, so the error can be examined after the handler has ended. An exception of
    // another type passes through and fails the test.
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return Error(ErrorCode::Internal, "nothing thrown");
  }

  qrl::test_support::TempDir scratch;
  // Refers to the string inside scratch, so scratch must stay declared before it.
  const std::string& dir = scratch.path();
};

TEST_F(CppApiTest, AppendAndGetHandBackTheLibrarysText) {
  Client client(dir);
  Pool pool = client.create_pool("orders");
  std::string appended =
      pool.append_json(R"({"b":2,"a":1})", {"x", "y"}, quorlane::Durability::Flush);
  // The expected prefix stops where the time value begins, since that changes from run to run. The
  // keys come back as a, b although they went in as b, a, so the text is written from the stored
  // form, not echoed.
  EXPECT_EQ(
      appended.rfind(R"({"data":{"a":1,"b":2},"meta":{"tags":["x","y"]},"seq":1,"time":")", 0), 0u)
      << appended;
  EXPECT_EQ(pool.get_json(1), appended);
  EXPECT_EQ(pool.append_json("{}").rfind(R"({"data":{},"meta":{"tags":[]},"seq":2,)", 0), 0u);
  // A pool created without a size gets 1 MiB, the 1048576 bytes seen here.
  EXPECT_EQ(fs::file_size(dir + "/orders.quorlane"), 1048576u);
}

TEST_F(CppApiTest, Lite3FramesAreOwnedCopiesThatCanBeAppendedAgain) {
  // Declared outside the block so that it outlives both client and pool; its payload must
  // therefore be its own memory, not a view into the mapping.
  quorlane::Lite3Frame frame;
  {
    Client client(dir);
    Pool pool = client.create_pool("p", 65536);
    pool.append_json(R"({"k":"v"})", {"t"});
    frame = pool.get_lite3(1);
    // The payload carries the tags as well as the data, so appending it again reproduces the
    // message under a new number.
    uint64_t seq = pool.append_lite3(frame.payload);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(pool.get_lite3(2).payload, frame.payload);
    // The first 40 characters cover data and meta up to the comma before "seq"; after that the
    // number and the time differ.
    EXPECT_EQ(pool.get_json(2).substr(0, 40), pool.get_json(1).substr(0, 40));
  }
  // The pool is closed; the copy stays.
  EXPECT_EQ(frame.seq, 1u);
  EXPECT_GT(frame.timestamp_ns, 0u);
  EXPECT_EQ(frame.flags, 0u);
  EXPECT_FALSE(frame.payload.empty());
}

TEST_F(CppApiTest, ErrorsCarryCodeMessagePathAndSeq) {
  Client client(dir);
  Error missing = thrown([&] { client.open_pool("nope"); });
  EXPECT_EQ(missing.code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.message(), "not found");
  EXPECT_EQ(missing.path(), dir + "/nope.quorlane");
  EXPECT_FALSE(missing.seq().has_value());
  // what() joins message and path with a colon when the error has a path, while message() stays
  // without it.
  EXPECT_EQ(std::string(missing.what()), "not found: " + dir + "/nope.quorlane");

  Pool pool = client.create_pool("p");
  Error not_there = thrown([&] { pool.get_json(42); });
  EXPECT_EQ(not_there.code(), ErrorCode::NotFound);
  EXPECT_EQ(not_there.message(), "message not found");
  // A missing message is identified by its number and has no path, the reverse of a missing pool.
  EXPECT_EQ(not_there.seq(), 42u);
  EXPECT_FALSE(not_there.path().has_value());

  Error bad_json = thrown([&] { pool.append_json(""); });
  EXPECT_EQ(bad_json.code(), ErrorCode::Usage);
  EXPECT_EQ(bad_json.message(), "invalid json");
  EXPECT_STREQ(quorlane::error_code_name(bad_json.code()), "Usage");
}

TEST_F(CppApiTest, TextsWithNulBytesAreRefusedBeforeTheLibrarySeesThem) {
  Client client(dir);
  Pool pool = client.create_pool("p");
  // The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
  // and be the valid tag "a".
  Error tag = thrown([&] { pool.append_json("{}", {std::string("a\0b", 3)}); });
  EXPECT_EQ(tag.code(), ErrorCode::Usage);
  EXPECT_EQ(tag.message(), "tag contains a NUL byte");
  EXPECT_EQ(thrown([&] { pool.get_json(1); }).code(), ErrorCode::NotFound);  // nothing appended
  // Pool names are refused as well; passed on as a C string, this one would be cut to "p" and open
  // the existing pool.
  EXPECT_EQ(thrown([&] { client.open_pool(std::string("p\0x", 3)); }).message(),
            "pool_ref contains a NUL byte");
}

TEST_F(CppApiTest, MovedObjectsKeepWorkingAndMovedFromOnesFailCleanly) {
  Client first(dir);
  Client client = std::move(first);
  Pool opened = client.create_pool("p");
  Pool pool = std::move(opened);
  pool.append_json("{}");
  // A moved-from pool holds a null handle, which turns into an ordinary exception, not a crash.
  EXPECT_EQ(thrown([&] { opened.append_json("{}"); }).message(), "pool is null");
  pool = client.open_pool("p");  // the previous handle is released by the assignment
  EXPECT_NO_THROW(pool.get_json(1));
}

TEST_F(CppApiTest, StreamsFollowLimitsAndOutliveTheirPool) {
  Client client(dir);
  // An optional, because the stream has to be created inside the block and used after its pool is
  // gone.
  std::optional<Stream> stream;
  std::string m2, m3;
  {
    Pool pool = client.create_pool("p");
    for (int i = 1; i <= 4; ++i) pool.append_json("{\"n\":" + std::to_string(i) + "}");
    m2 = pool.get_json(2);
    m3 = pool.get_json(3);
    // Message 4 exists too, but the limit of 2 stops the stream after 2 and 3.
    stream.emplace(pool.stream(StreamOptions().since(2).max(2)));
  }
  EXPECT_EQ(stream->next(), m2);
  // Both ways of reading share one position and one limit: next took message 2, so this gets 3.
  std::optional<quorlane::Lite3Frame> frame = stream->next_lite3();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->seq, 3u);
  EXPECT_EQ(stream->next(), std::nullopt);  // the limit
  // An ended stream stays ended when it is asked again.
  EXPECT_EQ(stream->next(), std::nullopt);

  Pool pool = client.open_pool("p");
  auto start = std::chrono::steady_clock::now();
  Stream ended = pool.stream(StreamOptions().timeout(std::chrono::milliseconds(0)));
  EXPECT_EQ(ended.next(), std::nullopt);
  // The bound is loose on purpose of timing: it only has to tell a prompt return from a blocked
  // wait on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CppApiTest, StreamsFromTheNewestCountWhatTheyDropped) {
  Client client(dir);
  Pool pool = client.create_pool("small", 65536);
  pool.append_json(R"({"n":1})");
  // Starts after the newest message, so message 1 is skipped without counting as dropped and
  // number 2 comes first.
  Stream fresh = pool.stream(StreamOptions().from_newest().max(1));
  Stream lapped = pool.stream();
  // Reading message 1 leaves this stream waiting for 2, the point from which its losses are
  // counted.
  EXPECT_NE(lapped.next(), std::nullopt);
  pool.append_json(R"({"n":2})");
  std::optional<std::string> next = fresh.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->find("\"seq\":2,"), std::string::npos) << *next;
  EXPECT_EQ(fresh.dropped(), 0u);
  // Nearly 3000 frames do not fit in a 64 KiB file, so the ring wraps and message 2 is overwritten
  // before lapped reads it.
  for (int i = 3; i <= 3000; ++i) pool.append_json("{\"n\":" + std::to_string(i) + "}");
  next = lapped.next();
  ASSERT_TRUE(next.has_value());
  // "seq": is 6 characters long, and stoull stops at the comma after the digits.
  const uint64_t seq = std::stoull(next->substr(next->find("\"seq\":") + 6));
  EXPECT_GT(seq, 2u);
  // The lost messages are 2 up to seq - 1, which makes seq - 2 of them; resuming at 2500 would
  // mean 2498 dropped.
  EXPECT_EQ(lapped.dropped(), seq - 2);
}

TEST_F(CppApiTest, CreateOptionsSetSizeModeAndGroup) {
  Client client(dir);
  // The process's own group, because changing a file to a group one does not belong to needs
  // privileges.
  const std::string group = std::to_string(::getegid());
  client.create_pool("p", CreateOptions{}.size(65536).mode(0604).group(group));
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "p.quorlane").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so an extra one would show.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 65536);
  // 01000 lies outside the nine permission bits and is refused.
  EXPECT_EQ(thrown([&] { client.create_pool("q", CreateOptions{}.mode(01000)); }).code(),
            ErrorCode::Usage);
  EXPECT_EQ(thrown([&] { client.create_pool("q", CreateOptions{}.group(std::string("a\0b", 3))); })
                .code(),
            ErrorCode::Usage);
}

TEST_F(CppApiTest, DefaultClientResolvesNamesUnderHome) {
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  fs::create_directories(dir + "/.quorlane/pools");
  setenv("HOME", dir.c_str(), 1);
  {
    // A client without a directory takes its pool directory from HOME, so HOME has to be set
    // before this point.
    Client client;
    client.create_pool("mine");
  }
  // An unset HOME is removed again, not set to an empty string, so later tests see the environment
  // they started with.
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_TRUE(fs::exists(dir + "/.quorlane/pools/mine.quorlane"));
}

}  // namespace

namespace quorlane_filter_test {
using namespace quorlane;

TEST(CppFilter, TestsFramesAndTextsAndThrowsOnBadExpressions) {
  qrl::test_support::TempDir scratch;
  // The client is a temporary and is gone after this statement; the pool keeps working without it.
  Pool pool = Client(scratch.path()).create_pool("f");
  pool.append_json(R"({"level":"info"})");
  pool.append_json(R"({"level":"error","user":{"id":7}})");
  // Message 2 meets both expressions. Message 1 meets neither: its level is info and it has no
  // user, and the absent field makes the filter say no instead of throwing.
  const Filter filter({R"(.level == "error")", ".user.id > 5"});
  EXPECT_FALSE(filter.matches(pool.get_lite3(1)));
  EXPECT_TRUE(filter.matches(pool.get_lite3(2)));
  // The same filter accepts the JSON text of a message as well as its stored frame.
  EXPECT_TRUE(filter.matches_json(pool.get_json(2)));
  try {
    Filter bad({".level =="});
    ADD_FAILURE() << "compiled";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Usage);
    // The offset points into the expression: ".level ==" is 9 characters long, so 9 is its end,
    // where the right-hand operand is missing.
    EXPECT_EQ(e.offset(), std::optional<uint64_t>(9));
  }
}

}  // namespace quorlane_filter_test
