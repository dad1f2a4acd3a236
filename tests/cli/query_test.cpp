// The command's queries and housekeeping: time and tag selection, output forms, rm, and what
// create and list refuse or accept. Run as a program in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli_support.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

namespace fs = std::filesystem;

// The tests make pools in-process through the library client, then query, create or remove them
// through the command and compare exit status, stdout and stderr. Both sides work on one directory
// because the fixture hands the same scratch path to the client and to q(). Expected output is
// mostly built from the texts append_json returned, so those comparisons are byte for byte. The
// statuses expected are 0 for success, 2 for refused arguments and 1 for an operation that fails
// on the files themselves.
class QueryTest : public ::testing::Test {
 protected:
  // Puts --dir in front of the subcommand, so callers pass only the subcommand and what follows
  // it.
  Outcome q(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--dir", dir.path()});
    return run_cli(args, input, dir.path());
  }
  std::string pool_path(const std::string& name) const { return dir / (name + ".quorlane"); }

  // Must stay declared before client: members are built in this order and client needs the path,
  // and in reverse order client goes before its directory does.
  TempDir dir;
  Client client{dir.path()};
};

// The "time" member of a message's JSON text.
std::string time_of(const std::string& message) {
  yyjson_doc* doc = yyjson_read(message.data(), message.size(), 0);
  const char* t = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "time"));
  // The string belongs to the document, so it is copied before the free. yyjson passes null along,
  // so text that does not parse, or has no "time" string, gives "".
  std::string out = t ? t : "";
  yyjson_doc_free(doc);
  return out;
}

// Ends every line with a newline, the last included; an empty list gives "", which is what a query
// that selects nothing must print.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST_F(QueryTest, TimesSelectWhatExportAndFollowPrint) {
  Pool pool = client.create_pool("p");
  // Fills index 0 so that m[n] is message n and the case tables can list sequence numbers
  // directly.
  std::vector<std::string> m = {"unused"};
  for (int i = 1; i <= 4; ++i) m.push_back(pool.append_json("{\"n\":" + std::to_string(i) + "}"));
  // The cases need neighbouring messages to have different times: if message 1 shared the time of
  // message 2, --since-time t2 would print it too. Both bounds are inclusive, so t3 to t3 selects
  // exactly message 3.
  const std::string t2 = time_of(m[2]), t3 = time_of(m[3]);
  struct Case {
    std::vector<std::string> args;
    std::vector<int> printed;
  } cases[] = {
      {{"--since-time", t2}, {2, 3, 4}},
      {{"--until-time", t3}, {1, 2, 3}},
      {{"--since-time", t2, "--until-time", t3}, {2, 3}},
      {{"--since-time", t3, "--until-time", t3}, {3}},
      {{"--since-time", "-1h"}, {1, 2, 3, 4}},
      {{"--since-time", "2000-01-01"}, {1, 2, 3, 4}},
      {{"--since-time", "2999-01-01T00:00:00+01:00"}, {}},
      {{"--until-time", "-1h"}, {}},
      {{"--since", "3", "--until-time", "now"}, {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (int n : c.printed) expected.push_back(m[n]);
    for (const char* command : {"export", "follow"}) {
      std::vector<std::string> args{command, "p"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // follow ends at its --until-time; otherwise at the count expected (or a guard deadline
      // that would show as missing lines).
      const bool bounded = std::find(c.args.begin(), c.args.end(), "--until-time") != c.args.end();
      if (std::string(command) == "follow" && !bounded) {
        args.insert(args.end(), {"--max", std::to_string(c.printed.size()), "--timeout", "2000"});
      }
      // Only the 2999 case is skipped here: it selects nothing and has no end time, so follow has
      // no line to count to. Export still checks it, and the empty --until-time -1h case runs for
      // both commands.
      if (std::string(command) == "follow" && c.printed.empty() && !bounded) continue;
      Outcome r = q(args);
      SCOPED_TRACE(::testing::PrintToString(args));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, joined(expected));
    }
  }
  // get --last N: the newest N, oldest first.
  EXPECT_EQ(q({"get", "p", "--last", "2"}).out, joined({m[3], m[4]}));
  // Asking for more than the pool holds is no error: 9 of 4 gives all four.
  EXPECT_EQ(q({"get", "p", "--last", "9"}).out, joined({m[1], m[2], m[3], m[4]}));

  // Each value breaks one thing: a word, month 13, a day February lacks even in a leap year, a
  // clock time without a zone, an unknown unit, a unit without a number, hour 25. Those with a
  // leading dash must still be read as the option's value, or the message would not quote them.
  for (const char* bad : {"yesterday", "2024-13-01", "2024-02-30", "2024-05-01T12:00:00", "-5y",
                          "-m", "2024-05-01T25:00:00Z"}) {
    Outcome r = q({"export", "p", "--since-time", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("invalid time \"" + std::string(bad) + "\" for --since-time"),
              std::string::npos)
        << r.err;
  }
  // Two starting points contradict each other, as do a sequence number and --last below.
  EXPECT_EQ(q({"export", "p", "--since", "1", "--since-time", "-1h"}).status, 2);
  EXPECT_EQ(q({"get", "p", "1", "--last", "1"}).status, 2);
}

TEST_F(QueryTest, RepeatedTagsWithAnyAllAndNone) {
  Pool pool = client.create_pool("p");
  std::vector<std::string> m = {"unused"};
  m.push_back(pool.append_json("{\"n\":1}", {"a"}));
  m.push_back(pool.append_json("{\"n\":2}", {"b"}));
  m.push_back(pool.append_json("{\"n\":3}", {"a", "b"}));
  // Without tags, message 4 can never match --tag but passes every --no-tag.
  m.push_back(pool.append_json("{\"n\":4}"));
  struct Case {
    std::vector<std::string> args;
    std::vector<int> printed;
  } cases[] = {
      {{"--tag", "a"}, {1, 3}},
      {{"--tag", "a", "--tag", "b"}, {1, 2, 3}},
      {{"--tag", "a", "--tag", "b", "--any-tag"}, {1, 2, 3}},
      {{"--tag", "a", "--tag", "b", "--all-tags"}, {3}},
      {{"--no-tag", "a"}, {2, 4}},
      {{"--tag", "b", "--no-tag", "a"}, {2}},
      {{"--no-tag", "a", "--no-tag", "b"}, {4}},
  };
  // Repeated --tag means any of them, the same as with --any-tag. An exclusion wins over a match:
  // message 3 has b, but --tag b --no-tag a leaves only message 2.
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (int n : c.printed) expected.push_back(m[n]);
    for (const char* command : {"export", "follow"}) {
      std::vector<std::string> args{command, "p"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (std::string(command) == "follow") {
        // No case here is empty, so --max is at least 1 and follow can end by count; the timeout
        // only guards against lines that never come.
        args.insert(args.end(), {"--max", std::to_string(c.printed.size()), "--timeout", "2000"});
      }
      Outcome r = q(args);
      SCOPED_TRACE(::testing::PrintToString(args));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, joined(expected));
    }
  }
  EXPECT_EQ(q({"export", "p", "--tag", "a", "--any-tag", "--all-tags"}).status, 2);
}

TEST_F(QueryTest, DataAndPrettyOutput) {
  Pool pool = client.create_pool("p");
  pool.append_json(R"({"z":[1,-2,2.5,"x\n",{},[]],"a":{"k":null,"t":true}})", {"t"});
  // Object keys are printed sorted, a before z although z was appended first, while array elements
  // keep their order.
  const std::string data = R"({"a":{"k":null,"t":true},"z":[1,-2,2.5,"x\n",{},[]]})";
  const std::string pretty_data =
      "{\n"
      "  \"a\": {\n"
      "    \"k\": null,\n"
      "    \"t\": true\n"
      "  },\n"
      "  \"z\": [\n"
      "    1,\n"
      "    -2,\n"
      "    2.5,\n"
      "    \"x\\n\",\n"
      "    {},\n"
      "    []\n"
      "  ]\n"
      "}\n";
  const std::string message = pool.get_json(1);
  // Four ways to print the same single message, which must agree in every output form; follow
  // needs --max 1 to end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "p", "1"}, {"export", "p"}, {"follow", "p", "--max", "1"},
        {"get", "p", "--last", "1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> all = args;
      all.insert(all.end(), extra.begin(), extra.end());
      Outcome r = q(all);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    };
    EXPECT_EQ(with({}), message + "\n");
    EXPECT_EQ(with({"--data"}), data + "\n");
    EXPECT_EQ(with({"--data", "--pretty"}), pretty_data);
    const std::string pretty = with({"--pretty"});
    // rfind with position 0 matches only at the start, so this is a prefix test. Together with the
    // next check it fixes the member order as data, meta, seq.
    EXPECT_EQ(pretty.rfind("{\n  \"data\": {\n    \"a\": {\n", 0), 0u) << pretty;
    EXPECT_NE(pretty.find("  \"meta\": {\n    \"tags\": [\n      \"t\"\n    ]\n  },\n  \"seq\": 1,\n"),
              std::string::npos)
        << pretty;
  }
  EXPECT_EQ(q({"get", "p", "1", "--lite3", "--data"}).status, 2);
}

// /dev/shm/sem.qrln-<SHA-256 of the canonical path>: where Linux keeps a pool's semaphore.
std::string semaphore_file(const std::string& pool_path) {
  // canonical throws when the file does not exist, so the name has to be worked out before the
  // pool is removed.
  std::string real = fs::canonical(pool_path).string();
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(real.data()), real.size(), md);
  std::string name = "/dev/shm/sem.qrln-";
  char hex[3];
  for (unsigned char b : md) {
    // Two digits per byte with the leading zero kept, so 0x0a adds "0a"; hex has room for those
    // and the terminator.
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

TEST_F(QueryTest, RmRemovesThePoolAndItsSemaphoreUnlessAnotherProcessAppends) {
  for (const char* name : {"a", "b", "busy"}) client.create_pool(name).append_json("{}");
  const std::string sem_a = semaphore_file(pool_path("a"));
  ASSERT_TRUE(fs::exists(sem_a)) << "an append posts the semaphore";

  // The missing pool stands in the middle to show that rm carries on: b is removed as well, and
  // the one failure still makes the status 1.
  Outcome r = q({"rm", "a", "missing", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorlane: no pool file there; quorlane list shows the pools (kind NotFound, path " +
                       pool_path("missing") + ")\n");
  EXPECT_FALSE(fs::exists(pool_path("a")));
  EXPECT_FALSE(fs::exists(sem_a));
  EXPECT_FALSE(fs::exists(pool_path("b")));

  // This test process holds the append lock, as an appender would in the middle of an append.
  const int fd = ::open(pool_path("busy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so the command, opening the file for itself,
  // meets a conflict. It is held until the close below, so --force is tried against a lock still
  // in place.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Outcome busy = q({"rm", "busy"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err,
            "quorlane: pool in use: another process holds its append lock right now; try again "
            "when it is done, or remove it anyway with --force (kind Busy, path " +
                pool_path("busy") + ")\n");
  EXPECT_TRUE(fs::exists(pool_path("busy")));
  EXPECT_EQ(q({"rm", "--force", "busy"}).status, 0);
  EXPECT_FALSE(fs::exists(pool_path("busy")));
  ::close(fd);

  // Only pool files, and never what cannot name one.
  std::ofstream(dir / "notes.quorlane") << "not a pool";
  // The suffix is right but the content is not, so the refusal has to come from looking into the
  // file.
  Outcome other = q({"rm", "notes"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("not a pool file; nothing was removed (kind Usage"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "notes.quorlane"));
  EXPECT_EQ(q({"rm", ""}).status, 2);
}

TEST_F(QueryTest, CreateRefusesNamesThatCannotNameAPoolFile) {
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                  std::string("..."), std::string("x/"),
                                  dir.path() + "/sub/..", dir.path() + "/"}) {
    Outcome r = q({"create", name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find("(kind Usage)"), std::string::npos) << r.err;
  }
  // Counts directory entries of any kind, so a leftover temporary file would fail this too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0)
      << "nothing was made";
}

TEST_F(QueryTest, CreateNamesTheSmallestSizeThatHoldsAMessage) {
  Outcome zero = q({"create", "z", "--size", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_NE(zero.err.find("size 0 makes no pool: leave --size out for the default of 1M"),
            std::string::npos)
      << zero.err;

  Outcome small = q({"create", "s", "--size", "4K"});
  EXPECT_EQ(small.status, 2);
  std::smatch match;
  // match points into small.err, which must stay alive and unchanged while match is used. ASSERT
  // stops the test here, since match[1] is read next.
  ASSERT_TRUE(std::regex_search(small.err, match,
                                std::regex("^quorlane: size 4K is too small: the ring could not "
                                           "hold even one small message; the smallest size that "
                                           "works is ([0-9]+) bytes \\(kind Usage\\)\n$")))
      << small.err;
  // Taking the limit from the message avoids fixing a number in the test; one byte less must be
  // refused and exactly this size accepted, which proves the advice right.
  const uint64_t smallest = std::stoull(match[1]);
  EXPECT_EQ(q({"create", "s", "--size", std::to_string(smallest - 1)}).status, 2);
  ASSERT_EQ(q({"create", "s", "--size", std::to_string(smallest)}).status, 0);
  EXPECT_EQ(q({"append", "s", "{}"}).status, 0) << "the smallest pool holds a message";
  EXPECT_EQ(q({"append", "s", "{}"}).status, 0) << "and the next one, in its place";
}

TEST_F(QueryTest, CreateInAMissingDirectorySaysHowToMakeIt) {
  const std::string path = dir / "no/such/p";
  Outcome r = q({"create", path});
  EXPECT_EQ(r.status, 1);
  // The path is reported as it was given, without the .quorlane suffix that rm shows for a pool
  // name. The status is 1, not 2: the arguments are well formed and the file system is what fails.
  EXPECT_EQ(r.err, "quorlane: pool directory does not exist; make the directory first (mkdir -p " +
                       dir / "no/such" + "), or give a pool name to use the pool directory " +
                       "(kind Io, path " + path + ")\n");
}

TEST_F(QueryTest, WithoutHomeThePoolDirectoryIsUnderTheAccountsHome) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Calls run_cli directly because q() would add --dir and hide the default. This looks at the
  // real account's directory, so it only lists, and only the start of the output is compared, as
  // the pools there can be any.
  Outcome r = run_cli({"list", "--json"}, "", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"dir\":\"" + std::string(pw->pw_dir) + "/.quorlane/pools\",", 0), 0u)
      << r.out;
}

}  // namespace
}  // namespace quorlane::cli_test
