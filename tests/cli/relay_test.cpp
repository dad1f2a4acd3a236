// quorlane relay against real nats-server processes: a pool into a JetStream stream exactly
// once into every replica (across restarts, a recreated pool, cluster nodes killed and
// restarted mid-way), the stream back into a second pool exactly once and in order (across
// kills of the relay and of the server), bad bodies set aside, and a relay that waits for its
// servers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "cli_support.h"
#include "nats_servers.h"
#include "quorlane.hpp"

namespace quorlane::cli_test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// Polls `done` until it holds or the deadline passes; the last answer.
bool wait_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The data and tags of a message text, each as compact JSON.
struct Content {
  std::string data, tags;
  bool operator==(const Content& o) const { return data == o.data && tags == o.tags; }
};

std::string member_json(yyjson_val* v) {
  size_t len = 0;
  char* text = yyjson_val_write(v, 0, &len);
  std::string out = text != nullptr ? std::string(text, len) : "";
  free(text);
  return out;
}

Content content_of(const std::string& message) {
  yyjson_doc* doc = yyjson_read(message.data(), message.size(), 0);
  yyjson_val* root = yyjson_doc_get_root(doc);
  Content c{member_json(yyjson_obj_get(root, "data")),
            member_json(yyjson_obj_get(yyjson_obj_get(root, "meta"), "tags"))};
  yyjson_doc_free(doc);
  return c;
}

std::string member_text(const std::string& message, const char* key) {
  yyjson_doc* doc = yyjson_read(message.data(), message.size(), 0);
  yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
  std::string out = yyjson_is_str(v) ? yyjson_get_str(v) : member_json(v);
  yyjson_doc_free(doc);
  return out;
}

std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The tags a message copied in from `stream` carries: its own and where it came from.
std::string tags_with_origin(const std::string& tags_json, const std::string& stream,
                             uint64_t stream_seq) {
  const std::string origin = "\"nats:" + stream + ":" + std::to_string(stream_seq) + "\"";
  return tags_json == "[]" ? "[" + origin + "]"
                           : tags_json.substr(0, tags_json.size() - 1) + "," + origin + "]";
}

class RelayTest : public ::testing::Test {
 protected:
  std::string pool_path(const std::string& name) const { return dir_.path() + "/" + name + ".quorlane"; }

  Pool create(const std::string& name, uint64_t size) { return client_.create_pool(name, size); }

  // Appends `n` messages with a few kinds of tags and data; returns their texts.
  // `pad` bytes of filler make the messages as large as needed.
  static std::vector<std::string> append(Pool& pool, int n, size_t pad = 0) {
    std::vector<std::string> texts;
    const std::string filler(pad, 'p');
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> tags;
      for (int t = 0; t < i % 3; ++t) tags.push_back("tag-" + std::to_string(t));
      texts.push_back(pool.append_json("{\"n\":" + std::to_string(i) +
                                           ",\"x\":1.5,\"s\":\"caf\\u00e9 \\\"q\\\"\",\"f\":\"" +
                                           filler + "\"}",
                                       tags));
    }
    return texts;
  }

  // All live messages of a pool, oldest first, as export lists them.
  std::vector<std::string> pool_messages(const std::string& name) {
    Outcome out = run_cli({"--dir", dir_.path(), "export", name});
    if (out.status != 0) throw std::runtime_error("export failed: " + out.err);
    return lines(out.out);
  }

  Outcome relay(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir_.path(), "relay"});
    return run_cli(args);
  }
  Started start_relay(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir_.path(), "relay"});
    return start_cli(args, dir_.path());
  }
  // Stops the process (SIGSTOP) once `now` holds; the answer is `now`.
  static bool hold_when(const Started& s, bool now) {
    if (now) kill(s.pid, SIGSTOP);
    return now;
  }
  static Outcome stop(const Started& s, int signal = SIGTERM) {
    kill(s.pid, signal);
    kill(s.pid, SIGCONT);  // a held process takes the signal once it runs again
    return finish(s, 60000);
  }

  // The pool holds a copy of `texts` as relayed in from `stream`, where they are stream
  // messages 1 on: in order, each once, with data and tags and the tag of its origin.
  void expect_copy(const std::string& pool, const std::string& stream,
                   const std::vector<std::string>& texts) {
    std::vector<std::string> got = pool_messages(pool);
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Content want = content_of(texts[i]);
      const Content have = content_of(got[i]);
      ASSERT_EQ(have.data, want.data) << "message " << i + 1;
      ASSERT_EQ(have.tags, tags_with_origin(want.tags, stream, i + 1)) << "message " << i + 1;
    }
  }

  // The stream holds exactly `texts` from pool numbers 1 on, in order, each once, as relayed
  // by one source: payload, message id and headers.
  static void expect_stream_is(const std::vector<StreamMessage>& got,
                               const std::vector<std::string>& texts) {
    ASSERT_EQ(got.size(), texts.size());
    const std::string id = got.empty() ? "" : got[0].msg_id.value_or("");
    const std::string source = id.substr(0, id.find(':'));
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string seq = member_text(texts[i], "seq");
      ASSERT_EQ(got[i].data, texts[i]) << "stream message " << i + 1;
      EXPECT_EQ(got[i].msg_id.value_or(""), source + ":" + seq);
      EXPECT_EQ(got[i].seq.value_or(""), seq);
      EXPECT_EQ(got[i].time.value_or(""), member_text(texts[i], "time"));
      EXPECT_EQ(got[i].tags.value_or(""), content_of(texts[i]).tags);
    }
  }

  TempDir dir_;
  Client client_{dir_.path()};
};

TEST_F(RelayTest, OneServerResumesWithoutRepeatsAndRefusesARecreatedPool) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  NatsClient nats(url);
  Pool pool = create("orders", 16u << 20);
  std::vector<std::string> texts = append(pool, 300);

  Outcome first = relay({"orders", "--to", url, "--stream", "ORDERS", "--once"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "quorlane: relayed 300 messages, last 300\n");
  std::vector<StreamMessage> got = nats.read_all("ORDERS");
  expect_stream_is(got, texts);
  // The default source is a fixed identity of the pool file, and the subject is its own.
  const std::string source = got[0].msg_id->substr(0, got[0].msg_id->find(':'));
  EXPECT_EQ(source.size(), 16u);
  EXPECT_EQ(got[0].subject, "ORDERS." + source);

  // Nothing new: nothing published; then only what came since.
  ASSERT_EQ(relay({"orders", "--to", url, "--stream", "ORDERS", "--once"}).status, 0);
  EXPECT_EQ(nats.count("ORDERS"), 300u);
  std::vector<std::string> more = append(pool, 200);
  texts.insert(texts.end(), more.begin(), more.end());
  ASSERT_EQ(relay({"orders", "--to", url, "--stream", "ORDERS", "--once"}).status, 0);
  expect_stream_is(nats.read_all("ORDERS"), texts);

  // Stopped while relaying, then started again: each message once.
  more = append(pool, 20000);
  texts.insert(texts.end(), more.begin(), more.end());
  Started running = start_relay({"orders", "--to", url, "--stream", "ORDERS"});
  // Held still the moment it is seen mid-way, so that a fast relay cannot finish first.
  ASSERT_TRUE(wait_until([&] { return hold_when(running, nats.count("ORDERS").value_or(0) >= 1500); }));
  EXPECT_LT(nats.count("ORDERS").value_or(0), texts.size()) << "the relay finished before it was stopped";
  Outcome stopped = stop(running);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_EQ(relay({"orders", "--to", url, "--stream", "ORDERS", "--once"}).status, 0);
  expect_stream_is(nats.read_all("ORDERS"), texts);

  // The same file made anew starts again at 1, below what the stream holds for it.
  pool = Pool(nullptr);
  std::filesystem::remove(pool_path("orders"));
  Pool again = create("orders", 1u << 20);
  append(again, 5);
  Outcome refused = relay({"orders", "--to", url, "--stream", "ORDERS", "--once"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("recreated"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--source"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
  EXPECT_EQ(nats.count("ORDERS"), texts.size());
  Outcome renamed =
      relay({"orders", "--to", url, "--stream", "ORDERS", "--once", "--source", "orders-v2"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  std::vector<StreamMessage> all = nats.read_all("ORDERS");
  ASSERT_EQ(all.size(), texts.size() + 5);
  EXPECT_EQ(all.back().subject, "ORDERS.orders-v2");
  EXPECT_EQ(all.back().msg_id, std::optional<std::string>("orders-v2:5"));
}

TEST_F(RelayTest, SaysWhichMessagesThePoolDroppedBeforeTheyWereRelayed) {
  NatsServers servers(dir_.path(), 1);
  Pool pool = create("small", 64u << 10);
  append(pool, 2000);
  std::vector<std::string> held = pool_messages("small");
  const uint64_t oldest = std::stoull(member_text(held.front(), "seq"));
  ASSERT_GT(oldest, 1u);

  Outcome out = relay({"small", "--to", servers.url(0), "--stream", "SMALL", "--once"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "quorlane: messages 1 to " + std::to_string(oldest - 1) +
                         " left the pool before they were relayed\nquorlane: relayed " +
                         std::to_string(held.size()) + " messages, last 2000\n");
  NatsClient nats(servers.url(0));
  std::vector<StreamMessage> got = nats.read_all("SMALL");
  ASSERT_EQ(got.size(), held.size());
  EXPECT_EQ(got.front().data, held.front());
  EXPECT_EQ(got.back().data, held.back());
}

TEST_F(RelayTest, ClusterNodesRestartedWhileRelayingLeaveEveryReplicaWhole) {
  NatsServers servers(dir_.path(), 3);
  const std::string all = servers.url(0) + "," + servers.url(1) + "," + servers.url(2);
  NatsClient observer(all);
  // A first run over the empty pool makes the replicated stream, so that the observer's
  // looks at it are quick once the messages flow.
  Pool pool = create("events", 64u << 20);
  const std::vector<std::string> make = {"events", "--to", all, "--stream", "EVENTS",
                                         "--replicas", "3"};
  std::vector<std::string> once = make;
  once.push_back("--once");
  Outcome made = relay(once);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(observer.replicas("EVENTS"), 3);

  std::vector<std::string> texts;
  auto add = [&](int n) {
    std::vector<std::string> more = append(pool, n, 1500);
    texts.insert(texts.end(), more.begin(), more.end());
  };
  auto all_in = [&] {
    return wait_until([&] { return observer.count("EVENTS").value_or(0) >= texts.size(); });
  };
  Started running = start_relay(make);
  // Each node in turn goes away while a burst is relayed, more is relayed without it, and it
  // comes back.
  observer.count_published("EVENTS.>");
  int mid_way = 0;  // nodes that went while their burst was relayed
  for (int node = 0; node < 3; ++node) {
    // Held the moment it is seen mid-way, so that the node goes while the burst is relayed:
    // seen by the plain subscription, which needs no request that a busy server may be slow
    // to answer while the relay publishes the rest.
    const uint64_t before = observer.published();
    add(5000);
    const uint64_t base = texts.size() - 5000;
    ASSERT_TRUE(wait_until([&] {  // the stream's count too, should the subscription miss some
      return hold_when(running, observer.published() >= before + 500 ||
                                    observer.count("EVENTS").value_or(0) >= base + 500);
    }));
    // Up to a window of publishes is in flight when it is held, and a loaded machine may
    // deliver the subscription's messages late: a burst may be whole before its node goes.
    mid_way += observer.count("EVENTS").value_or(0) < texts.size();
    servers.kill(node);
    kill(running.pid, SIGCONT);
    ASSERT_TRUE(all_in()) << "without node " << node;
    add(500);
    ASSERT_TRUE(all_in()) << "without node " << node;
    servers.restart(node);
    // The restarted copy catches up (before the next node goes, so that two stay current).
    std::optional<NatsServers::Replica> copy;
    ASSERT_TRUE(wait_until([&] {
      copy = servers.replica(node, "EVENTS");
      return copy && copy->messages == texts.size();
    })) << "node " << node << " holds " << (copy ? copy->messages : 0) << " messages";
  }
  EXPECT_GT(mid_way, 0) << "every burst was relayed before its node went";
  add(500);
  bool all_there =
      wait_until([&] { return observer.count("EVENTS").value_or(0) >= texts.size(); });
  Outcome stopped = stop(running);
  ASSERT_TRUE(all_there) << observer.count("EVENTS").value_or(0) << " messages; " << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  expect_stream_is(observer.read_all("EVENTS"), texts);
  // Every node's own copy holds the same messages, the restarted ones included.
  for (int node = 0; node < 3; ++node) {
    std::optional<NatsServers::Replica> copy;
    EXPECT_TRUE(wait_until([&] {
      copy = servers.replica(node, "EVENTS");
      return copy && copy->messages == texts.size() && copy == servers.replica(0, "EVENTS");
    })) << "node " << node << " holds " << (copy ? copy->messages : 0) << " messages";
  }

  // The stream back into a pool, from a cluster that loses the node the relay reads from.
  Pool copy = create("events-copy", 64u << 20);
  Started in = start_relay({"--from", servers.url(1), "--stream", "EVENTS", "events-copy"});
  ASSERT_TRUE(wait_until([&] { return hold_when(in, copy.info().message_count >= 3000); }));
  servers.kill(1);
  EXPECT_LT(copy.info().message_count, texts.size()) << "finished before the node went";
  kill(in.pid, SIGCONT);
  servers.restart(1);
  all_there = wait_until([&] { return copy.info().message_count >= texts.size(); });
  Outcome in_stopped = stop(in);
  ASSERT_TRUE(all_there) << copy.info().message_count << " messages; " << in_stopped.err;
  EXPECT_EQ(in_stopped.status, 0) << in_stopped.err;
  expect_copy("events-copy", "EVENTS", texts);
}

TEST_F(RelayTest, StreamIntoASecondPoolKeepsDataTagsAndOrderAcrossRestarts) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  Pool source = create("here", 16u << 20);
  Pool copy = create("there", 16u << 20);
  std::vector<std::string> texts = append(source, 300);
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);

  Outcome in = relay({"--from", url, "--stream", "MOVE", "there", "--once"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "quorlane: relayed 300 messages, last 300\n");
  expect_copy("there", "MOVE", texts);

  // The pool remembers its place: a second run takes only what is new.
  std::vector<std::string> more = append(source, 200);
  texts.insert(texts.end(), more.begin(), more.end());
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);
  ASSERT_EQ(relay({"--from", url, "--stream", "MOVE", "there", "--once"}).status, 0);
  expect_copy("there", "MOVE", texts);

  // Stopped mid-way and started again: nothing twice, nothing missing.
  more = append(source, 3000);
  texts.insert(texts.end(), more.begin(), more.end());
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);
  Started running = start_relay({"--from", url, "--stream", "MOVE", "there"});
  ASSERT_TRUE(wait_until([&] { return hold_when(running, copy.info().message_count >= 800); }));
  EXPECT_LT(pool_messages("there").size(), texts.size()) << "finished before it was stopped";
  Outcome stopped = stop(running);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_EQ(relay({"--from", url, "--stream", "MOVE", "there", "--once"}).status, 0);
  expect_copy("there", "MOVE", texts);
}

// Like the command's own appends, a relay that waits long for the append lock names who holds
// it, and goes on once it is let go.
TEST_F(RelayTest, ARelayWaitingForTheAppendLockSaysWhoHoldsIt) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  Pool source = create("here", 1u << 20);
  Pool copy = create("there", 1u << 20);
  const std::vector<std::string> texts = append(source, 3);
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "HELD", "--once"}).status, 0);
  int let_go[2];  // close-on-exec: the relay must not keep it open
  ASSERT_EQ(pipe2(let_go, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(let_go[1]);
    const int fd = ::open(pool_path("there").c_str(), O_RDONLY);
    char c;
    _exit(fd >= 0 && flock(fd, LOCK_EX) == 0 && read(let_go[0], &c, 1) >= 0 ? 0 : 1);
  }
  close(let_go[0]);
  // Held before the relay starts: /proc/locks names the holder once it is there.
  ASSERT_TRUE(wait_until([&] { return slurp("/proc/locks").find(" " + std::to_string(holder) + " ") != std::string::npos; }));
  Started running = start_relay({"--from", url, "--stream", "HELD", "there", "--once"});
  const std::string notice = "quorlane: waiting for the append lock held by process " + std::to_string(holder) + " (user ";
  EXPECT_TRUE(wait_until([&] { return slurp(running.err_path).find(notice) != std::string::npos; }));
  close(let_go[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(status, 0);
  const Outcome done = finish(running, 60000);
  ASSERT_EQ(done.status, 0) << done.err;
  expect_copy("there", "HELD", texts);
}

TEST_F(RelayTest, CommandLineMistakesAndAbsentServers) {
  create("p", 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"p", "--stream", "S"}, 2, "exactly one of --to"},
      {{"p", "--to", "nats://127.0.0.1:1", "--from", "nats://127.0.0.1:1", "--stream", "S"}, 2,
       "exactly one of --to"},
      {{"p", "--to", "nats://127.0.0.1:1", "--stream", "A.B"}, 2, "invalid stream name"},
      {{"p", "--to", "nats://127.0.0.1:1", "--stream", "S", "--replicas", "0"}, 2,
       "invalid --replicas"},
      {{"p", "--to", "nats://127.0.0.1:1", "--stream", "S", "--source", "a b"}, 2,
       "invalid --source"},
      {{"p", "--from", "nats://127.0.0.1:1", "--stream", "S", "--source", "x"}, 2,
       "--source belongs to --to"},
      {{"p", "--to", "nats://127.0.0.1:1", "--stream", "S", "--once"}, 1,
       "cannot connect to NATS at nats://127.0.0.1:1: no server answers"},
      {{"p", "--from", "nats://127.0.0.1:1", "--stream", "S", "--once"}, 1,
       "cannot connect to NATS at nats://127.0.0.1:1: no server answers"},
      {{"p", "--to", "nats://127.0.0.1:1", "--stream", "S", "--strict"}, 2,
       "--strict belongs to --from"},
      {{"p", "--from", "nats://127.0.0.1:1", "--stream", "S", "--strict", "--invalid-to", "q"}, 2,
       "give one"},
  };
  for (const Case& c : cases) {
    Outcome out = relay(c.args);
    EXPECT_EQ(out.status, c.status) << c.says << ": " << out.err;
    EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    EXPECT_EQ(out.err.rfind("quorlane: ", 0), 0u) << out.err;
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
  }
}

TEST_F(RelayTest, KillsOfEitherRelayAndOfTheServerLoseNothingAndRepeatNothing) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  Pool source = create("here", 64u << 20);
  Pool copy = create("there", 64u << 20);
  std::vector<std::string> texts = append(source, 40000);
  // The way out killed mid-way twice: the stream still holds each message once, in order.
  NatsClient nats(url);
  for (uint64_t at : {5000u, 15000u}) {
    Started out = start_relay({"here", "--to", url, "--stream", "KILL"});
    ASSERT_TRUE(wait_until([&] { return nats.count("KILL").value_or(0) >= at; }));
    EXPECT_EQ(stop(out, SIGKILL).status, -1);
    EXPECT_LT(nats.count("KILL").value_or(0), texts.size()) << "finished before the kill";
  }
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "KILL", "--once"}).status, 0);
  expect_stream_is(nats.read_all("KILL"), texts);
  const std::vector<std::string> in = {"--from", url, "--stream", "KILL", "there"};

  // SIGKILLs of the relay mid-way: the next one goes on from the pool's last message.
  for (uint64_t round = 1; round <= 3; ++round) {
    Started running = start_relay(in);
    ASSERT_TRUE(wait_until([&] { return copy.info().message_count >= round * 4000; }));
    Outcome killed = stop(running, SIGKILL);
    EXPECT_EQ(killed.status, -1) << killed.err;
    EXPECT_LT(copy.info().message_count, texts.size()) << "finished before the kill";
  }
  // The server killed under a running relay, and started again.
  Started running = start_relay(in);
  const uint64_t before = copy.info().message_count;
  ASSERT_TRUE(wait_until([&] { return copy.info().message_count >= before + 3000; }));
  servers.kill(0);
  EXPECT_LT(copy.info().message_count, texts.size()) << "finished before the server went";
  servers.restart(0);
  bool all_there = wait_until([&] { return copy.info().message_count >= texts.size(); });
  Outcome stopped = stop(running);
  ASSERT_TRUE(all_there) << copy.info().message_count << " messages; " << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("quorlane: lost the connection to NATS"), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("quorlane: connected to " + url), std::string::npos) << stopped.err;
  expect_copy("there", "KILL", texts);
}

TEST_F(RelayTest, BadBodiesAreSetAsideOrStopAStrictRelay) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  NatsClient nats(url);
  nats.add_stream("IN", "in.x");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Body {
    std::string data;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* set_aside_because;  // nullptr: appended
  } bodies[] = {
      {R"({"a":1})", {}, nullptr},
      {R"("text")", {}, "the message is not a JSON object"},
      {"[1]", {}, "the message is not a JSON object"},
      {"3", {}, "the message is not a JSON object"},
      {"", {}, "the message is empty"},
      {"{broken", {}, "invalid json at byte"},
      {"{\"d\":" + deep + "}", {}, "it is nested deeper than 127 levels"},
      {R"({"a":1e400})", {}, "the number 1e400 is out of range"},
      {R"({"b":2})", {{"Quorlane-Tags", "not json"}}, "its Quorlane-Tags header is not a JSON array of strings"},
      {"\xff", {}, "invalid json at byte 0"},
      {R"({"c":3})", {{"Quorlane-Tags", R"(["t"])"}}, nullptr},
  };
  for (const Body& b : bodies) nats.publish("in.x", b.data, b.headers);

  Pool copy = create("copy", 1u << 20);
  Outcome out = relay({"--from", url, "--stream", "IN", "copy", "--once"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<std::string> said = lines(out.err);
  ASSERT_EQ(said.size(), 10u) << out.err;
  size_t line = 0;
  for (size_t i = 0; i < std::size(bodies); ++i) {
    if (bodies[i].set_aside_because == nullptr) continue;
    const std::string& l = said[line++];
    EXPECT_EQ(l.rfind("quorlane: stream IN message " + std::to_string(i + 1) + ": ", 0), 0u) << l;
    EXPECT_NE(l.find(bodies[i].set_aside_because), std::string::npos) << l;
    EXPECT_EQ(l.substr(l.size() - 11), "; set aside") << l;
  }
  EXPECT_EQ(said.back(), "quorlane: relayed 2 messages, last 11, 9 set aside");
  std::vector<std::string> got = pool_messages("copy");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(content_of(got[0]), (Content{R"({"a":1})", R"(["nats:IN:1"])"}));
  EXPECT_EQ(content_of(got[1]), (Content{R"({"c":3})", R"(["t","nats:IN:11"])"}));

  // --invalid-to keeps them for inspection, and a restart does not meet them again even when
  // they are the stream's last.
  create("kept", 1u << 20);
  create("rejects", 1u << 20);
  nats.publish("in.x", "[\"last\"]");
  const std::vector<std::string> keep = {"--from", url, "--stream", "IN", "kept", "--once",
                                         "--invalid-to", "rejects"};
  Outcome kept = relay(keep);
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.err.find("quorlane: stream IN message 2: the message is not a JSON object; set "
                          "aside in rejects as message 1\n"),
            std::string::npos)
      << kept.err;
  std::vector<std::string> rejects = pool_messages("rejects");
  ASSERT_EQ(rejects.size(), 10u);
  EXPECT_EQ(content_of(rejects[0]), (Content{R"({"raw":"\"text\""})", R"(["invalid","nats:IN:2"])"}));
  EXPECT_EQ(content_of(rejects[8]), (Content{R"({"raw_base64":"/w=="})", R"(["invalid","nats:IN:10"])"}));
  EXPECT_EQ(content_of(rejects[9]).tags, R"(["invalid","nats:IN:12"])");
  Outcome again_kept = relay(keep);
  EXPECT_EQ(again_kept.err, "quorlane: relayed 0 messages, last 12\n");
  EXPECT_EQ(pool_messages("rejects").size(), 10u);

  // Without --invalid-to the pool keeps no trace of a bad last message; the relay's note does,
  // so it is reported once only.
  const std::vector<std::string> once = {"--from", url, "--stream", "IN", "copy", "--once"};
  Outcome last_bad = relay(once);
  EXPECT_EQ(last_bad.err,
            "quorlane: stream IN message 12: the message is not a JSON object; set aside\n"
            "quorlane: relayed 0 messages, last 12, 1 set aside\n");
  Outcome after_bad = relay(once);
  EXPECT_EQ(after_bad.err, "quorlane: relayed 0 messages, last 12\n");
  EXPECT_EQ(pool_messages("copy").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(pool_path("copy") + ".relay"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  // --strict stops before the first one and leaves it for the next run.
  Pool strict_copy = create("strict", 1u << 20);
  Outcome strict = relay({"--from", url, "--stream", "IN", "strict", "--once", "--strict"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_EQ(strict.err.rfind("quorlane: stream IN message 2: the message is not a JSON object", 0),
            0u)
      << strict.err;
  EXPECT_EQ(lines(strict.err).size(), 1u) << strict.err;
  EXPECT_EQ(strict_copy.info().message_count, 1u);
  Outcome again = relay({"--from", url, "--stream", "IN", "strict", "--once", "--strict"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(strict.err, again.err);
}

TEST_F(RelayTest, WaitsForServersThatComeLater) {
  NatsServers servers(dir_.path(), 1, /*start=*/false);
  const std::string url = servers.url(0);
  Pool pool = create("late", 1u << 20);
  append(pool, 100);
  Started running = start_relay({"late", "--to", url, "--stream", "LATE"});
  ASSERT_TRUE(wait_until([&] {
    return slurp(running.err_path).find("quorlane: waiting for NATS at " + url) !=
           std::string::npos;
  }));
  servers.start();
  NatsClient nats(url);
  bool all_there = wait_until([&] { return nats.count("LATE").value_or(0) >= 100; });
  Outcome stopped = stop(running);
  ASSERT_TRUE(all_there) << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // JetStream may still be starting when the connection is made: that is one more line.
  std::vector<std::string> said = lines(stopped.err);
  ASSERT_GE(said.size(), 3u) << stopped.err;
  EXPECT_EQ(said[0], "quorlane: waiting for NATS at " + url + " (no server answers)");
  EXPECT_EQ(said[1], "quorlane: connected to " + url);
  for (size_t i = 2; i + 1 < said.size(); ++i)
    EXPECT_EQ(said[i].rfind("quorlane: stream LATE not reachable: ", 0), 0u) << said[i];
  EXPECT_EQ(said.back(), "quorlane: relayed 100 messages, last 100");
}

TEST_F(RelayTest, AStreamThatDroppedTheRelaysMessagesIsResumedAfterThem) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  NatsClient nats(url);
  Pool pool = create("p", 1u << 20);
  append(pool, 10);
  ASSERT_EQ(relay({"p", "--to", url, "--stream", "DROP", "--once"}).status, 0);
  nats.purge("DROP");
  std::vector<std::string> more = append(pool, 5);
  Outcome out = relay({"p", "--to", url, "--stream", "DROP", "--once"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err,
            "quorlane: stream DROP no longer holds message 10 of this pool (its limits dropped "
            "it); continuing after it\nquorlane: relayed 5 messages, last 15\n");
  std::vector<StreamMessage> got = nats.read_all("DROP");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.front().seq, std::optional<std::string>("11"));
  EXPECT_EQ(got.back().data, more.back());
}

TEST_F(RelayTest, StreamsItCannotUseAreRefusedWithTheWayOut) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  NatsClient nats(url);
  create("p", 0);
  nats.add_stream("OTHER", "other.x");
  struct Case {
    std::vector<std::string> args;
    const char* says;
    bool advises_subject;
  } cases[] = {
      {{"--replicas", "3", "--stream", "R3"}, "cannot create stream R3 with 3 replicas", false},
      {{"--stream", "OTHER"}, "does not take subject OTHER.", true},
      {{"--stream", "OTHER", "--subject", "mine.x"}, "does not take subject mine.x", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"p", "--to", url, "--once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome out = relay(args);
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("give one with --subject") != std::string::npos, c.advises_subject)
        << out.err;
  }
  EXPECT_EQ(nats.count("R3"), std::nullopt) << "a stream with fewer copies was left behind";
}

}  // namespace
}  // namespace quorlane::cli_test
