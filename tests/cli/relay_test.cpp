// quorlane relay against real nats-server processes: a pool into a JetStream stream exactly
// once (across restarts, a recreated pool and a cluster node killed mid-way), and the stream
// back into a second pool.
#include <gtest/gtest.h>
#include <signal.h>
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
  static Outcome stop(const Started& s) {
    kill(s.pid, SIGTERM);
    return finish(s, 60000);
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
  EXPECT_EQ(first.err, "");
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
  ASSERT_TRUE(wait_until([&] { return nats.count("ORDERS").value_or(0) >= 1500; }));
  Outcome stopped = stop(running);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const uint64_t at_stop = nats.count("ORDERS").value_or(0);
  EXPECT_LT(at_stop, texts.size()) << "the relay finished before it was stopped";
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
                         " left the pool before they were relayed\n");
  NatsClient nats(servers.url(0));
  std::vector<StreamMessage> got = nats.read_all("SMALL");
  ASSERT_EQ(got.size(), held.size());
  EXPECT_EQ(got.front().data, held.front());
  EXPECT_EQ(got.back().data, held.back());
}

TEST_F(RelayTest, ClusterNodeKilledMidwayLeavesExactlyThePoolsMessages) {
  NatsServers servers(dir_.path(), 3);
  NatsClient observer(servers.url(1) + "," + servers.url(2));
  // Given only node 0, the relay is connected to it; it learns the others from the cluster.
  // A first run over the empty pool makes the replicated stream, so that the observer's
  // looks at it are quick once the messages flow.
  Pool pool = create("events", 64u << 20);
  const std::vector<std::string> make = {"events", "--to", servers.url(0), "--stream", "EVENTS",
                                         "--replicas", "3"};
  std::vector<std::string> once = make;
  once.push_back("--once");
  Outcome made = relay(once);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(observer.replicas("EVENTS"), 3);

  // Large enough that relaying them takes a while after the first ones are in.
  std::vector<std::string> texts = append(pool, 10000, 2000);
  Started running = start_relay(make);
  uint64_t before_kill = 0;
  ASSERT_TRUE(wait_until([&] {
    before_kill = observer.count("EVENTS").value_or(0);
    return before_kill >= 300;
  }));
  servers.kill(0);
  EXPECT_LT(before_kill, texts.size()) << "the relay finished before the node was killed";

  bool all_there =
      wait_until([&] { return observer.count("EVENTS").value_or(0) >= texts.size(); });
  Outcome stopped = stop(running);
  ASSERT_TRUE(all_there) << observer.count("EVENTS").value_or(0) << " messages; " << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  expect_stream_is(observer.read_all("EVENTS"), texts);
}

TEST_F(RelayTest, StreamIntoASecondPoolKeepsDataTagsAndOrderAcrossRestarts) {
  NatsServers servers(dir_.path(), 1);
  const std::string url = servers.url(0);
  Pool source = create("here", 16u << 20);
  Pool copy = create("there", 16u << 20);
  std::vector<std::string> texts = append(source, 300);
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);

  auto expect_copy = [&] {
    std::vector<std::string> got = pool_messages("there");
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(content_of(got[i]), content_of(texts[i])) << "message " << i + 1;
      EXPECT_EQ(member_text(got[i], "seq"), std::to_string(i + 1));
    }
  };
  Outcome in = relay({"--from", url, "--stream", "MOVE", "there", "--once"});
  ASSERT_EQ(in.status, 0) << in.err;
  expect_copy();

  // The durable consumer remembers its place: a second run takes only what is new.
  std::vector<std::string> more = append(source, 200);
  texts.insert(texts.end(), more.begin(), more.end());
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);
  ASSERT_EQ(relay({"--from", url, "--stream", "MOVE", "there", "--once"}).status, 0);
  expect_copy();

  // Stopped mid-way and started again: nothing twice, nothing missing.
  more = append(source, 3000);
  texts.insert(texts.end(), more.begin(), more.end());
  ASSERT_EQ(relay({"here", "--to", url, "--stream", "MOVE", "--once"}).status, 0);
  Started running = start_relay({"--from", url, "--stream", "MOVE", "there"});
  ASSERT_TRUE(wait_until([&] { return pool_messages("there").size() >= 800; }));
  Outcome stopped = stop(running);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(pool_messages("there").size(), texts.size()) << "finished before it was stopped";
  ASSERT_EQ(relay({"--from", url, "--stream", "MOVE", "there", "--once"}).status, 0);
  expect_copy();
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
       "cannot connect to NATS"},
      {{"p", "--from", "nats://127.0.0.1:1", "--stream", "S", "--once"}, 1,
       "cannot connect to NATS"},
  };
  for (const Case& c : cases) {
    Outcome out = relay(c.args);
    EXPECT_EQ(out.status, c.status) << c.says << ": " << out.err;
    EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    EXPECT_EQ(out.err.rfind("quorlane: ", 0), 0u) << out.err;
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
  }
}

}  // namespace
}  // namespace quorlane::cli_test
