// The quorlane command, run as a program in temporary directories. Message lines are compared
// byte for byte with what the library hands out for the same message.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

namespace fs = std::filesystem;

// Pool file layout, as far as these tests damage it.
constexpr uint64_t kVersionOff = 4;
// This and the next three offsets locate 64-bit header fields, counted from the start of the file.
// A ring size of 0 makes the pool fail its open checks, which one doctor case relies on.
constexpr uint64_t kRingSizeOff = 48;
// Head and tail are offsets within the ring. Live frames run from the tail to the head, so a head
// below the tail means they continue past the end of the ring at its start.
constexpr uint64_t kHeadOff = 64;
constexpr uint64_t kTailOff = 72;
constexpr uint64_t kNewestOff = 96;
// Index slots are 16 bytes each, with the frame's ring offset in the second eight. The slot of
// message 2 starts at 4096 + 2 * 16 = 4128, and its offset field at 4136.
constexpr uint64_t kIndexOff = 4096;
// Counted from the start of a frame, as is the next one; add the ring's file offset and the
// frame's ring offset to reach the byte in the file.
constexpr uint64_t kFrameSeqOff = 16;
constexpr uint64_t kFramePayloadLenOff = 32;

// A frame takes 72 bytes besides its payload, 64 of them in front of it, and is rounded up to a
// multiple of 8. The 79 is 72 + 7: a payload of 10 bytes gives 89, masked down to 88.
uint64_t frame_length(uint64_t payload_len) { return (payload_len + 79) & ~uint64_t{7}; }

// Binary mode keeps the bytes as they are, since the results are compared to prove a file
// unchanged. A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A parsed JSON document, for reading --json output.
class Json {
 public:
  // yyjson copies the text here, so a temporary string may be passed. Invalid JSON leaves doc_
  // null, which the yyjson accessors below accept: lookups then give null, and numbers 0.
  explicit Json(const std::string& text) : doc_(yyjson_read(text.data(), text.size(), 0)) {}
  ~Json() { yyjson_doc_free(doc_); }
  bool ok() const { return doc_ != nullptr; }
  yyjson_val* root() const { return yyjson_doc_get_root(doc_); }
  // A member by path, e.g. at({"ring", "frames_walked"}).
  yyjson_val* at(std::initializer_list<const char*> keys) const {
    // A missing key turns v into null, and yyjson_obj_get passes null on through the remaining
    // keys, so a wrong path ends in null and not in a crash.
    yyjson_val* v = root();
    for (const char* k : keys) v = yyjson_obj_get(v, k);
    return v;
  }
  // A missing member, a null or a non-integer also reads as 0. Where absence matters, look at the
  // value from at() instead.
  uint64_t u64(std::initializer_list<const char*> keys) const { return yyjson_get_uint(at(keys)); }
  std::string str(std::initializer_list<const char*> keys) const {
    const char* s = yyjson_get_str(at(keys));
    return s ? s : "";
  }

 private:
  // Owned, and freed by the destructor, so a Json must not be copied. Values handed out by root()
  // and at() point into it and are valid only while the Json lives.
  yyjson_doc* doc_;
};

// The message text up to its sequence number: data and tags, which an import keeps.
std::string data_and_meta(const std::string& message) {
  // The cut is at the first match, so the data of compared messages must not contain that text
  // itself. Without a match the whole message is returned.
  return message.substr(0, message.find(",\"seq\":"));
}

// googletest builds a new fixture for each test, so every test starts with its own temporary
// directory and the same pool names can be used again. Pools made through the library are used by
// the command from a second process, on the same file.
class CliTest : public ::testing::Test {
 protected:
  Outcome q(std::vector<std::string> args, const std::string& input = "") {
    // The global option goes in front of the command name, so the args of a test start with the
    // command itself.
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, input, dir.path());
  }
  std::string pool_path(const std::string& name) const { return dir / (name + ".quorlane"); }
  Pool make_pool(const std::string& name, uint64_t size = 0) {
    return client.create_pool(name, size);
  }

  // Declared before client, whose initializer needs the path; destruction runs the other way
  // round, so the client goes first.
  TempDir dir;
  Client client{dir.path()};
};

TEST_F(CliTest, CreateSizesTheFileAndPrintsItsInformation) {
  // K and M are powers of 1024 in either case: 64K is 65536 and 2m is 2 * 1024 * 1024 = 2097152. A
  // plain number is taken as bytes and not rounded, as 20000 shows.
  struct Case {
    std::vector<std::string> size_args;
    uint64_t bytes;
  } cases[] = {{{}, 1048576},
               {{"--size", "64K"}, 65536},
               {{"--size", "2m"}, 2097152},
               {{"--size", "20000"}, 20000}};
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "p" + std::to_string(n++);
    std::vector<std::string> args{"create", name};
    args.insert(args.end(), c.size_args.begin(), c.size_args.end());
    Outcome r = q(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(pool_path(name)), c.bytes);
    EXPECT_NE(r.out.find("path       " + pool_path(name) + "\n"), std::string::npos) << r.out;
    // The newline is left out of this text, unlike its neighbours, so more may follow on the line.
    EXPECT_NE(r.out.find("file size  " + std::to_string(c.bytes) + " bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("messages   0\n"), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, CreateRefusesAnExistingFileAndBadSizes) {
  ASSERT_EQ(q({"create", "p"}).status, 0);
  // Kept to show that the refused create neither truncates nor reinitializes the pool that is
  // there.
  std::string before = slurp(pool_path("p"));
  Outcome again = q({"create", "p"});
  EXPECT_EQ(again.status, 1);
  // The library's message, then what to do.
  EXPECT_EQ(again.err,
            "quorlane: pool file already exists; the pool is there to use (quorlane info p), or "
            "remove it first (quorlane rm p) (kind Io, path " +
                pool_path("p") + ")\n");
  EXPECT_EQ(slurp(pool_path("p")), before);

  // A size that cannot be parsed is a mistake in the arguments and ends with status 2, where the
  // existing file above gave 1.
  Outcome bad = q({"create", "b", "--size", "12Q"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "quorlane: invalid size \"12Q\": give bytes or a number with K, M or G (kind Usage)\n");
}

TEST_F(CliTest, CreateByNameMakesTheDefaultPoolDirectoryUnderHome) {
  // No --dir here: the last argument of run_cli serves as the home directory, under which the
  // command must make both missing levels, .quorlane and pools.
  Outcome r = run_cli({"create", "orders"}, "", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir / ".quorlane/pools/orders.quorlane"));
  // Finding the pool by its bare name shows that info looks in the same default directory that
  // create used.
  EXPECT_EQ(run_cli({"info", "orders"}, "", dir.path()).status, 0);
}

TEST_F(CliTest, AppendPrintsTheStoredMessageText) {
  Pool pool = make_pool("p");
  Outcome r = q({"append", "p", R"({"b":1,"a":[1.0,2]})", "--tag", "x", "--tag", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The handle was opened before the command ran, so this also shows that it sees an append made
  // by another process.
  EXPECT_EQ(r.out, pool.get_json(1) + "\n");
  // The stored text has its keys sorted, b and a becoming a and b, and keeps 1.0 as a real number.
  // The expected text stops where the time begins, as that differs from run to run; rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(
      r.out.rfind(R"({"data":{"a":[1.0,2],"b":1},"meta":{"tags":["x","y"]},"seq":1,"time":")", 0),
      0u)
      << r.out;

  // Silence must not mean that nothing was stored, so message 2 is read back below. Without --tag
  // its tags are an empty array, not a missing member.
  Outcome quiet = q({"append", "p", "{}", "--quiet", "--flush"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(pool.get_json(2).rfind(R"({"data":{},"meta":{"tags":[]},"seq":2,)", 0), 0u);
}

TEST_F(CliTest, AppendTakesOneObjectPerLineOfStandardInput) {
  Pool pool = make_pool("p");
  // Leaving out the JSON argument and giving "-" must both read standard input. The two rounds
  // share one pool, so they store messages 1 and 2, then 3 and 4.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"append", "p", "--tag", "pipe"},
        std::vector<std::string>{"append", "p", "-", "--tag", "pipe"}}) {
    // The empty line and the one of two spaces are skipped without an error, and the carriage
    // return before the last newline is tolerated, leaving two messages from four lines.
    Outcome r = q(args, "{\"n\":1}\n\n  \n{\"n\":2}\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    for (const std::string& line : out) {
      Json j(line);
      ASSERT_TRUE(j.ok()) << line;
      // The sequence number in the printed line itself picks the stored message to compare with,
      // so the check works in both rounds.
      EXPECT_EQ(line, pool.get_json(j.u64({"seq"})));
      EXPECT_NE(line.find(R"("meta":{"tags":["pipe"]})"), std::string::npos);
    }
  }
  // Message 4 is the second object of the second round.
  EXPECT_NE(pool.get_json(4).find(R"({"data":{"n":2})"), std::string::npos);
}

TEST_F(CliTest, AppendStopsAtTheFirstBadLineAndNamesIt) {
  Pool pool = make_pool("p");
  // The third line is valid, but must not be stored once the second has failed. What came before
  // the failure stays in the pool: there is no rollback.
  Outcome r = q({"append", "p"}, "{\"n\":1}\nnot json\n{\"n\":3}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, pool.get_json(1) + "\n");
  // How far it got, then what stopped it.
  EXPECT_EQ(r.err,
            "quorlane: append: stored 1 message (last seq 1)\n"
            "quorlane: line 2: invalid json at byte 1 (invalid literal, expected a valid literal "
            "such as 'null') (kind Usage)\n");
  // Had the command skipped the bad line and gone on, the third line would be message 2.
  EXPECT_THROW(pool.get_json(2), Error);
}

TEST_F(CliTest, GetPrintsTheMessageOrItsRawLite3Bytes) {
  Pool pool = make_pool("p");
  pool.append_json(R"({"k":"v"})", {"t"});
  Outcome json = q({"get", "p", "1"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, pool.get_json(1) + "\n");

  Outcome raw = q({"get", "p", "1", "--lite3"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  std::vector<uint8_t> payload = pool.get_lite3(1).payload;
  // Built from iterators because the payload is binary and may contain zero bytes. The equality
  // also rules out a newline after the raw bytes.
  EXPECT_EQ(raw.out, std::string(payload.begin(), payload.end()));

  // Optional, so that the result outlives the try block. When the terminal run throws, the rest of
  // the test is skipped; the checks above have been made by then.
  std::optional<Outcome> on_terminal;
  try {
    on_terminal = run_cli_on_terminal({"--dir", dir.path(), "get", "p", "1", "--lite3"});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  const Outcome& tty = *on_terminal;
  EXPECT_EQ(tty.status, 2);
  EXPECT_EQ(tty.out, "");
  EXPECT_EQ(tty.err,
            "quorlane: refusing to write lite3 bytes to a terminal: redirect standard output (kind "
            "Usage)\n");
}

TEST_F(CliTest, FailuresAreOneLineOnStandardErrorWithKindAndPath) {
  Pool pool = make_pool("p");
  // Status 2 stands for arguments the command itself rejects, status 1 for a request that failed
  // later. The kind does not decide it: data of [1] is of kind Usage, yet ends with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact; or, ending in "…", a prefix
  } cases[] = {
      {{"get", "p", "7"}, 1, "quorlane: message 7 not found (the pool is empty) (kind NotFound)\n"},
      {{"info", "nope"},
       1,
       "quorlane: not found; no pool file there: make one with quorlane create nope, or see the "
       "pools with quorlane list (kind NotFound, path " +
           pool_path("nope") + ")\n"},
      {{"append", "p", "[1]"},
       1,
       "quorlane: data must be object; a message's data is a JSON object, such as {\"id\":1} "
       "(kind Usage)\n"},
      {{"info", "a://b"},
       1,
       "quorlane: remote pool refs are not supported in v0; give a pool name or the path of a "
       "pool file (kind Usage)\n"},
      {{"get", "p", "x"},
       2,
       "quorlane: invalid sequence number \"x\": give a whole number (kind Usage)\n"},
      {{"follow", "p", "--max", "-1"}, 2, "quorlane: …"},
      {{"get", "p"}, 2, "quorlane: …"},
      {{"frobnicate"}, 2, "quorlane: …"},
      {{"info", "p", "--bogus"}, 2, "quorlane: …"},
  };
  for (const Case& c : cases) {
    Outcome r = q(c.args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The ellipsis takes several bytes in UTF-8, so the code below uses its size and never assumes
    // one character.
    const std::string ellipsis = "…";
    // The length is tested first because the subtraction is unsigned and would wrap for a shorter
    // text.
    if (c.err.size() > ellipsis.size() &&
        c.err.compare(c.err.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      // For a prefix case the wording in between is left open; the start, the kind at the end and
      // the single newline are still checked.
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - ellipsis.size()), 0), 0u) << r.err;
      EXPECT_NE(r.err.find("(kind Usage)\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(CliTest, EveryCommandExplainsItselfAndTheVersionIsPrinted) {
  struct Case {
    const char* command;
    std::vector<std::string> options;
  } cases[] = {
      {"create", {"POOL", "--size"}},
      {"info", {"POOL", "--json"}},
      {"list", {"--json"}},
      {"append", {"POOL", "JSON", "--tag", "--flush", "--quiet"}},
      {"get", {"POOL", "SEQ", "--lite3"}},
      {"follow", {"POOL", "--since", "--max", "--timeout", "--tag"}},
      {"doctor", {"POOL", "--json"}},
      {"export", {"POOL", "--since"}},
      {"import", {"POOL", "FILE"}},
  };
  for (const Case& c : cases) {
    // Help is asked for without a pool or a --dir, so it must work before either exists.
    Outcome r = run_cli({c.command, "--help"});
    SCOPED_TRACE(c.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;
    // Looks for an example line: indented by two spaces, starting with the program and the
    // command. The space at the end keeps a longer command name from matching.
    EXPECT_NE(r.out.find(std::string("\n  quorlane ") + c.command + " "), std::string::npos)
        << r.out;
    for (const std::string& o : c.options) EXPECT_NE(r.out.find(o), std::string::npos) << o;
  }
  Outcome top = run_cli({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const Case& c : cases) EXPECT_NE(top.out.find(c.command), std::string::npos);
  Outcome version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorlane " QUORLANE_VERSION "\n");
}

TEST_F(CliTest, FollowStopsAtItsLimitOrDeadlineAndFiltersByTag) {
  Pool pool = make_pool("p");
  pool.append_json(R"({"n":1})", {"a"});
  pool.append_json(R"({"n":2})", {"b"});
  pool.append_json(R"({"n":3})", {"a", "c"});
  // Read before the command runs, so the expected lines are the library's own text, times
  // included.
  const std::string m1 = pool.get_json(1), m2 = pool.get_json(2), m3 = pool.get_json(3);
  // --since includes the message it names. --max alone must end the command without a deadline,
  // and reaching the --timeout is a normal end with status 0, not a failure. A limit of 0 prints
  // nothing.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> out;
  } cases[] = {
      {{"--max", "2"}, {m1, m2}},
      {{"--since", "2", "--max", "1"}, {m2}},
      {{"--since", "2", "--timeout", "200"}, {m2, m3}},
      {{"--tag", "a", "--timeout", "200"}, {m1, m3}},
      {{"--tag", "a", "--max", "1"}, {m1}},
      {{"--max", "0"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"follow", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = q(args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), c.out);
  }
}

TEST_F(CliTest, FollowWaitsForMessagesThatArriveLater) {
  Pool pool = make_pool("p");
  pool.append_json(R"({"n":1})");
  // The limit of 2 is what should end this run; the timeout only bounds it if the second message
  // is never noticed.
  Started s = start_cli({"--dir", dir.path(), "follow", "p", "--max", "2", "--timeout", "30000"},
                        dir.path());
  // The first message printed and the command still running: it is waiting for the second,
  // which is appended only now.
  EXPECT_EQ(wait_for_lines(s, 1, 20000), std::vector<std::string>{pool.get_json(1)});
  // Without this check, a follower that had already ended would be noticed only later, as a
  // missing second line.
  EXPECT_TRUE(running(s));
  pool.append_json(R"({"n":2})", {"late"});
  Outcome r = finish(s, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{pool.get_json(1), pool.get_json(2)}));
}

// On a ring that has wrapped, the oldest messages lie between the tail and the end of the ring;
// export and follow must begin with them.
TEST_F(CliTest, ExportAndFollowStartAtTheOldestMessageOfAWrappedRing) {
  Pool pool = make_pool("small", 8192);
  const std::string path = pool_path("small");
  uint64_t n = 0;
  // Appends until the head is below the tail, but at least 40 messages even if that happens
  // sooner, and at most 1000, so a ring that never wraps fails the assertion below and does not
  // loop forever.
  while (n < 1000 && (read_u64(path, kHeadOff) >= read_u64(path, kTailOff) || n < 40)) {
    ++n;
    // The padding goes through seven lengths, from 0 to 54 characters (n = 6 gives 54, n = 7 gives
    // 0), so frame sizes vary and the end of the ring is met at different offsets.
    pool.append_json("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(n % 7 * 9, 'x') +
                     "\"}");
  }
  ASSERT_LT(read_u64(path, kHeadOff), read_u64(path, kTailOff)) << "the ring did not wrap";
  Json info(q({"info", "small", "--json"}).out);
  const uint64_t oldest = info.u64({"oldest_seq"}), newest = info.u64({"newest_seq"});
  // An oldest number above 1 proves that messages were evicted, so starting at message 1 would be
  // wrong.
  ASSERT_GT(oldest, 1u);
  ASSERT_EQ(newest, n);
  std::vector<std::string> expected;
  // Both bounds are included, and each number between them must be readable, or get_json throws
  // here.
  for (uint64_t seq = oldest; seq <= newest; ++seq) expected.push_back(pool.get_json(seq));

  Outcome exported = q({"export", "small"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(lines(exported.out), expected);
  Outcome followed = q({"follow", "small", "--timeout", "200"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(lines(followed.out), expected);
  // The named message is included, so newest - 1 gives the last two lines.
  Outcome since = q({"export", "small", "--since", std::to_string(newest - 1)});
  EXPECT_EQ(lines(since.out), (std::vector<std::string>{expected.end() - 2, expected.end()}));
}

TEST_F(CliTest, ExportThenImportKeepsDataAndTags) {
  Pool a = make_pool("a");
  // Values that a careless round trip would alter: reals without a fraction, the largest unsigned
  // 64-bit integer, negative zero, escapes and empty containers. The empty string is a tag of its
  // own and must not be dropped.
  a.append_json(
      R"({"f":1.0,"e":1e2,"big":18446744073709551615,"neg":-0.0,"s":"\u00e9\"\\/","o":{"z":[],"a":{}}})",
      {"t1", ""});
  a.append_json(R"({"n":2})");
  Outcome exported = q({"export", "a"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  ASSERT_EQ(lines(exported.out), (std::vector<std::string>{a.get_json(1), a.get_json(2)}));

  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before the import reads it.
  std::ofstream(dir / "a.jsonl") << exported.out;
  make_pool("b");
  Outcome from_file = q({"import", "b", dir / "a.jsonl"});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  // The total goes to standard error, off a terminal too.
  EXPECT_EQ(from_file.out, "");
  EXPECT_EQ(from_file.err, "quorlane: import: imported 2 messages (last seq 2)\n");
  make_pool("c");
  Outcome from_stdin = q({"import", "c"}, exported.out);
  EXPECT_EQ(from_stdin.err, "quorlane: import: imported 2 messages (last seq 2)\n");

  for (const char* copy : {"b", "c"}) {
    std::vector<std::string> original = lines(exported.out),
                             copied = lines(q({"export", copy}).out);
    // Fatal on purpose: the loop below indexes copied by the size of original and would run past
    // its end.
    ASSERT_EQ(copied.size(), original.size()) << copy;
    for (size_t i = 0; i < original.size(); ++i)
      EXPECT_EQ(data_and_meta(copied[i]), data_and_meta(original[i]));
  }
}

TEST_F(CliTest, ImportNamesTheLineItCannotTake) {
  // Positions in JSON errors count from 1. The last bad line is 8 bytes long, so its unexpected
  // end is reported at byte 9.
  struct Case {
    const char* bad_line;
    const char* err;
  } cases[] = {
      {R"({"meta":{"tags":[]}})", "quorlane: line 2: missing data (kind Usage)\n"},
      {R"({"data":{},"meta":{"tags":[1]}})",
       "quorlane: line 2: meta.tags must be string array (kind Usage)\n"},
      {R"({"data":[],"meta":{"tags":[]}})",
       "quorlane: line 2: data must be object; a message's data is a JSON object, such as "
       "{\"id\":1} (kind Usage)\n"},
      {R"([1,2])", "quorlane: line 2: not a JSON object (kind Usage)\n"},
      {R"({"data":)", "quorlane: line 2: invalid json at byte 9 (unexpected end of data) (kind Usage)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a new pool, so the one good line before the bad one is message 1 every time.
    std::string name = "p" + std::to_string(n++);
    Pool pool = make_pool(name);
    Outcome r = q({"import", name}, std::string(R"({"data":{"ok":1},"meta":{"tags":[]}})") + "\n" +
                                        c.bad_line + "\n{\"data\":{}}\n");
    SCOPED_TRACE(c.bad_line);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("quorlane: import: stored 1 message (last seq 1)\n") + c.err);
    EXPECT_NO_THROW(pool.get_json(1));
    EXPECT_THROW(pool.get_json(2), Error);
  }
}

TEST_F(CliTest, InfoReportsThePoolAsTextOrJson) {
  ASSERT_EQ(q({"create", "p"}).status, 0);
  Json empty(q({"info", "p", "--json"}).out);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.str({"path"}), pool_path("p"));
  EXPECT_EQ(empty.u64({"file_size"}), 1048576u);
  // The sizes follow from each other: 4096 slots of 16 bytes make 65536, after the 4096 bytes in
  // front of the index the ring starts at 69632, and 1048576 - 69632 leaves 978944 for it.
  EXPECT_EQ(empty.u64({"index_capacity"}), 4096u);
  EXPECT_EQ(empty.u64({"index_size_bytes"}), 65536u);
  EXPECT_EQ(empty.u64({"ring_offset"}), 69632u);
  EXPECT_EQ(empty.u64({"ring_size"}), 978944u);
  EXPECT_EQ(empty.u64({"message_count"}), 0u);
  EXPECT_EQ(empty.u64({"bytes_free"}), 978944u);
  for (const char* absent : {"oldest_seq", "newest_seq", "oldest_time", "newest_time",
                             "oldest_age_ms", "newest_age_ms"}) {
    // The members must be there with the value null: yyjson_is_null is false for a member that is
    // missing.
    EXPECT_TRUE(yyjson_is_null(empty.at({absent}))) << absent;
  }

  // The printed message supplies the time it was stored with, which info must repeat as both the
  // oldest and the newest.
  Json appended(q({"append", "p", "{}"}).out);
  Json one(q({"info", "p", "--json"}).out);
  EXPECT_EQ(one.u64({"message_count"}), 1u);
  EXPECT_EQ(one.u64({"oldest_seq"}), 1u);
  EXPECT_EQ(one.u64({"newest_seq"}), 1u);
  EXPECT_EQ(one.str({"oldest_time"}), appended.str({"time"}));
  EXPECT_EQ(one.str({"newest_time"}), appended.str({"time"}));
  // Used and free bytes must add up to the ring size, however much the one frame takes.
  EXPECT_EQ(one.u64({"bytes_used"}) + one.u64({"bytes_free"}), 978944u);
  EXPECT_GT(one.u64({"bytes_used"}), 0u);

  Outcome text = q({"info", "p"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("messages   1 (seq 1 to 1)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("oldest     " + appended.str({"time"})), std::string::npos) << text.out;
}

TEST_F(CliTest, ListShowsThePoolsOfTheDirectoryByName) {
  // Made in the reverse of the expected order, so a listing by creation would fail.
  Pool b = make_pool("b");
  Pool a = make_pool("a");
  a.append_json("{}");
  a.append_json("{}");
  std::ofstream(dir / "notes.txt") << "not a pool";
  // The pool extension is what gets a file listed: notes.txt is left out, while this unreadable
  // one appears with its error and does not make the command fail.
  std::ofstream(dir / "broken.quorlane") << std::string(5000, 'z');
  Outcome r = q({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j(r.out);
  yyjson_val* pools = j.at({"pools"});
  ASSERT_EQ(yyjson_arr_size(pools), 3u) << r.out;
  auto item = [&](size_t i, const char* key) {
    return yyjson_obj_get(yyjson_arr_get(pools, i), key);
  };
  // EXPECT_STREQ accepts a null pointer, so a missing member is a test failure and not a crash.
  EXPECT_STREQ(yyjson_get_str(item(0, "name")), "a");
  EXPECT_EQ(yyjson_get_uint(item(0, "message_count")), 2u);
  EXPECT_STREQ(yyjson_get_str(item(1, "name")), "b");
  EXPECT_EQ(yyjson_get_uint(item(1, "message_count")), 0u);
  EXPECT_STREQ(yyjson_get_str(item(2, "name")), "broken");
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(item(2, "error"), "message")), "bad magic");
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(item(2, "error"), "kind")), "Corrupt");

  std::vector<std::string> text = lines(q({"list"}).out);
  // A heading and three pools; the broken one keeps its row in the table too.
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0].rfind("NAME", 0), 0u);
  EXPECT_EQ(text[1].rfind("a ", 0), 0u);

  // No pool directory yet: no pools.
  Outcome missing = run_cli({"--dir", dir / "none", "list", "--json"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  // The / binds tighter than +, so the path is joined first and then put into the text.
  EXPECT_EQ(missing.out, "{\"dir\":\"" + dir / "none" + "\",\"pools\":[]}\n");
  // Listing must not create the directory it was asked about.
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A pool of three messages, damaged in one place per case.
class DoctorTest : public CliTest {
 public:
  // Public because the damage cases reach these members through a DoctorTest&, which protected
  // access would refuse inside a derived test class. It may be called again once the file is
  // removed. The pool handle closes on return, so the damage meets no open pool of this process.
  void SetUp() override {
    Pool pool = make_pool("p", 65536);  // 256 index slots: the ring starts at 8192
    for (int i = 1; i <= 3; ++i) pool.append_json("{\"n\":" + std::to_string(i) + "}");
    path = pool_path("p");
  }
  // Read from the header at each call, so the ring is found wherever the pool's index size puts
  // it.
  uint64_t ring_offset() const { return read_u64(path, 40); }
  // Ring offset of the frame of message k (1-based), walking from offset 0.
  uint64_t frame(int k) const {
    // Uses the lengths of the frames before k and not that of k itself, so frame(2) stays right
    // after frame 2 is damaged, while frame(3) would not.
    uint64_t off = 0;
    for (int i = 1; i < k; ++i)
      off += frame_length(read_u32(path, ring_offset() + off + kFramePayloadLenOff));
    return off;
  }
  uint32_t payload_len(int k) const {
    return read_u32(path, ring_offset() + frame(k) + kFramePayloadLenOff);
  }
  // Flips the bits set in mask and leaves the others, so the byte always changes when mask is not
  // 0.
  void flip(uint64_t file_off, uint8_t mask) {
    write_bytes(path, file_off, {static_cast<uint8_t>(read_byte(path, file_off) ^ mask)});
  }

  std::string path;
};

TEST_F(DoctorTest, ReportsAHealthyPool) {
  Outcome r = q({"doctor", "p"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("3 of 3 committed frames walked from the tail (messages 1 to 3), in order "
                       "and without gaps"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("result    healthy\n"), std::string::npos) << r.out;

  Json j(q({"doctor", "p", "--json"}).out);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(yyjson_get_bool(j.at({"healthy"})));
  EXPECT_EQ(j.u64({"ring", "frames_walked"}), 3u);
  EXPECT_EQ(j.u64({"index", "live_slots"}), 3u);
  EXPECT_EQ(j.u64({"index", "good_slots"}), 3u);
  EXPECT_EQ(j.u64({"messages", "decoded"}), 3u);
  EXPECT_EQ(yyjson_arr_size(j.at({"problems"})), 0u);
}

TEST_F(DoctorTest, FindsDamageWithoutChangingTheFile) {
  // Each case damages one thing, so that the first problem reported has a known check. Flipping
  // 0x40 in sequence number 2 gives 66. The newest number tells an unfinished append from damage:
  // 4 is one more than the ring holds and is recoverable, 5 is two more and is a fault of the
  // ring.
  struct Case {
    const char* name;
    std::function<void(DoctorTest&)> damage;
    int status;
    std::string check;  // of the first problem, in --json
    // A function and not a string, because an expected offset can be computed only once the pool
    // has been made.
    std::function<std::string(DoctorTest&)> says;
  } cases[] = {
      {"flipped payload length",
       [](DoctorTest& t) { t.flip(t.ring_offset() + t.frame(2) + kFramePayloadLenOff, 0x01); }, 1,
       "ring",
       [](DoctorTest& t) {
         // Evaluated after the damage, which is fine: frame(2) depends on the length of frame 1
         // alone.
         return "payload length xor mismatch at ring offset " + std::to_string(t.frame(2)) +
                ", where message 2 should be";
       }},
      {"flipped sequence number",
       [](DoctorTest& t) { t.flip(t.ring_offset() + t.frame(2) + kFrameSeqOff, 0x40); }, 1, "ring",
       [](DoctorTest&) { return std::string("carries message 66 where 2 was expected"); }},
      {"flipped commit marker",
       [](DoctorTest& t) { t.flip(t.ring_offset() + t.frame(2) + 64 + t.payload_len(2), 0x20); }, 1,
       "ring", [](DoctorTest&) { return std::string("commit marker missing at ring offset"); }},
      {"undecodable payload",
       [](DoctorTest& t) {
         // Zeroes the payload but leaves the frame's header and commit marker, so the walk of the
         // ring succeeds and only the decoding fails.
         write_bytes(t.path, t.ring_offset() + t.frame(2) + 64,
                     std::vector<uint8_t>(t.payload_len(2), 0));
       },
       1, "messages", [](DoctorTest&) { return std::string("message 2 does not decode"); }},
      {"stale index slot",
       [](DoctorTest& t) { write_u64(t.path, kIndexOff + 2 * 16 + 8, t.frame(1)); }, 1, "index",
       [](DoctorTest&) {
         // Offset 0 is that of message 1, which the damaged slot now points to. The text stops
         // before the true offset.
         return std::string(
             "index slot 2 names message 2 at ring offset 0, but the message is at ");
       }},
      {"torn header counting a frame the ring lacks",
       [](DoctorTest& t) { write_u64(t.path, kNewestOff, 4); }, 1, "recovery",
       [](DoctorTest&) {
         return std::string(
             "an append did not finish: the newest number was counted for a frame that was never "
             "committed; opening the pool read-write recovers it");
       }},
      {"header counting two frames the ring lacks",
       [](DoctorTest& t) { write_u64(t.path, kNewestOff, 5); }, 1, "ring",
       [](DoctorTest&) {
         return std::string("the ring reaches the head after 3 frames, but the header counts 5");
       }},
      {"torn header that fails the open checks",
       [](DoctorTest& t) { write_u64(t.path, kRingSizeOff, 0); }, 2, "",
       [](DoctorTest&) {
         return std::string("cannot open the pool: ring bounds mismatch (kind Corrupt)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a pool refuses an existing file, so the one from the last case, or from
    // googletest's own SetUp, has to go first.
    fs::remove(path);
    SetUp();
    c.damage(*this);
    // Taken after the damage and compared after the last doctor run. In the unfinished append case
    // this shows that doctor reports the recovery without carrying it out.
    const std::string damaged = slurp(path);
    Outcome r = q({"doctor", "p"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says(*this)), std::string::npos) << r.out;
    if (c.status == 1) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("advice    To rescue what is readable, export"), std::string::npos);
      Json j(q({"doctor", "p", "--json"}).out);
      EXPECT_FALSE(yyjson_get_bool(j.at({"healthy"})));
      EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(j.at({"problems"}), 0), "check")),
                   c.check.c_str());
    } else {
      // A pool that cannot be opened gives an error line on standard error besides the report on
      // standard output.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(slurp(path), damaged) << "doctor changed the file";
  }
}

TEST_F(DoctorTest, ExportRescuesWhatLiesBeyondTheDamage) {
  std::vector<std::string> readable;
  {
    Pool pool = client.open_pool("p");
    // Read while the ring is still whole, in a block of its own so that the handle is closed
    // before the file is damaged.
    readable = {pool.get_json(1), pool.get_json(3)};
  }
  // The length of frame 2 now fails its check, and the way from frame 1 to frame 3 leads over that
  // length. Message 3 must come out all the same.
  flip(ring_offset() + frame(2) + kFramePayloadLenOff, 0x01);
  Outcome r = q({"export", "p"});
  // What was readable is printed, but the status still tells a script that the export is
  // incomplete.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), readable);
  EXPECT_EQ(r.err,
            "quorlane: 1 message up to 3 cannot be read from the damaged ring; run quorlane doctor "
            "on the pool (kind Corrupt, path " +
                path + ")\n");
}

TEST_F(DoctorTest, ExplainsAPoolOfAnotherFormatVersion) {
  // The version is a 32-bit field, so write_u32 leaves the bytes after it alone.
  write_u32(path, kVersionOff, 2);
  Outcome r = q({"doctor", "p"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.out.find(
          "cannot open the pool: unsupported pool format version 2 (supported: 3) (kind Usage)"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("quorlane export POOL"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("quorlane import NEW"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "quorlane: unsupported pool format version 2 (supported: 3) (kind Usage, path " +
                       path + ")\n");
  Json j(q({"doctor", "p", "--json"}).out);
  // The two members together let a script tell a pool of another version from one that is damaged.
  EXPECT_FALSE(yyjson_get_bool(j.at({"opened"})));
  EXPECT_TRUE(yyjson_get_bool(j.at({"version_unsupported"})));

  Outcome missing = q({"doctor", "nope"});
  EXPECT_EQ(missing.status, 2);
  // The remedy that info gives for the same mistake.
  EXPECT_EQ(missing.err, "quorlane: not found; no pool file there: make one with quorlane create "
                         "nope, or see the pools with quorlane list (kind NotFound, path " +
                             pool_path("nope") + ")\n");
  EXPECT_EQ(q({"info", "nope"}).err, missing.err);
}

}  // namespace
}  // namespace quorlane::cli_test
