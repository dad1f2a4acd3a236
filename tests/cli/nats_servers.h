// nats-server processes with JetStream for the relay's tests: on free loopback ports, their
// stores in the test's scratch directory, stopped by pid when the object goes (also when the
// test fails). With more than one they form a cluster; the constructor returns once JetStream
// answers on every node.
#pragma once

#include <nats/nats.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::cli_test {

class NatsServers {
 public:
  // With `start` false the ports are chosen but nothing runs until start().
  NatsServers(const std::string& dir, int count, bool start = true);
  ~NatsServers();
  NatsServers(const NatsServers&) = delete;
  NatsServers& operator=(const NatsServers&) = delete;

  std::string url(int node) const;
  // SIGKILL, as a crash of the machine would end it.
  void kill(int node);
  // Starts a stopped node again on its ports and store; returns once JetStream answers on it.
  void restart(int node);
  void start();

  // What the node's own copy of the stream holds (its monitoring endpoint), or nullopt.
  struct Replica {
    uint64_t messages = 0, first_seq = 0, last_seq = 0, bytes = 0;
    bool operator==(const Replica& o) const {
      return messages == o.messages && first_seq == o.first_seq && last_seq == o.last_seq &&
             bytes == o.bytes;
    }
  };
  std::optional<Replica> replica(int node, const std::string& stream) const;

 private:
  struct Node {
    int port = 0;
    int cluster_port = 0;
    int monitor_port = 0;
    pid_t pid = -1;
  };
  bool start_all();
  void spawn(size_t node);
  void stop_all();
  bool ready(int node);

  std::string dir_;
  std::vector<Node> nodes_;
};

// One message of a stream as a test looks at it.
struct StreamMessage {
  std::string subject;
  std::string data;
  std::optional<std::string> msg_id, seq, time, tags;
};

// A client of the servers at `urls`, for looking at streams.
class NatsClient {
 public:
  explicit NatsClient(const std::string& urls);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // Messages in the stream; nullopt when it cannot be asked (no stream, no leader yet).
  std::optional<uint64_t> count(const std::string& stream);
  // Every message of the stream in order; fails the test where one cannot be read.
  std::vector<StreamMessage> read_all(const std::string& stream);
  // Replicas of the stream, 0 when unknown.
  int64_t replicas(const std::string& stream);
  // Publishes to JetStream and waits for the acknowledgement; fails the test otherwise.
  void publish(const std::string& subject, const std::string& data,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Makes the stream, one subject, one replica, if it is not there.
  void add_stream(const std::string& stream, const std::string& subject);
  void purge(const std::string& stream);
  // Counts from now on every message published on `subject` (a plain subscription, so that a
  // look costs no request: for tests that act while a relay publishes). Repeats count too.
  void count_published(const std::string& subject);
  uint64_t published() const { return published_.load(); }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* counter_ = nullptr;
  std::atomic<uint64_t> published_{0};
};

}  // namespace quorlane::cli_test
