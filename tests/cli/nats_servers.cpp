/*
 * Runs a set of nats-server processes on the loopback address for tests and talks to them as a
 * client. NatsServers chooses ports, spawns one process for a node and waits until JetStream
 * answers there; its destructor stops what still runs. A node's pid ties this together: it is
 * positive while a child is to be waited for and becomes -1 once that is done, so stopping twice
 * does no harm. NatsClient keeps one connection and one JetStream context, through which it
 * publishes, counts and reads streams back.
 */
#include "nats_servers.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

// Handed to posix_spawnp so that the server gets this process's environment.
extern char** environ;

namespace quorlane::cli_test {
namespace {

// Counted anew for each node that is awaited, so three nodes can take up to 90 seconds in one
// attempt.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr int kStartAttempts = 3;

// A port the kernel just handed out and took back; a clash with another process is caught
// by the server exiting and the whole set being started again on new ports.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  // Closed before returning, because the server has to bind the port itself.
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns a copy, since the value belongs to the message and goes away with it. An absent header
// gives nullopt.
std::optional<std::string> header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

NatsServers::NatsServers(const std::string& dir, int count, bool start) : dir_(dir), nodes_(count) {
  if (!start) {
    // Ports alone are chosen here, so url() can be used before the servers run; start() takes them
    // up later.
    for (Node& n : nodes_) {
      n.port = free_port();
      n.cluster_port = free_port();
      n.monitor_port = free_port();
    }
    return;
  }
  // Written with this-> because the parameter start hides the method.
  this->start();
}

void NatsServers::start() {
  // Also true after stop_all(), which keeps the ports. This path does not clear the store
  // directories, so servers started again find their earlier data.
  if (nodes_[0].port != 0 && nodes_[0].pid <= 0) {
    // Ports chosen before: start on them (a clash fails the test).
    for (size_t i = 0; i < nodes_.size(); ++i) spawn(i);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!ready(static_cast<int>(i))) throw std::runtime_error("nats-server did not start");
    }
    return;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (start_all()) return;
    // Stops the nodes that did come up before new ports are tried. It is needed after the last
    // attempt too: a throw out of the constructor runs no destructor, and the servers would stay
    // behind.
    stop_all();
  }
  throw std::runtime_error("nats-server did not start; see the logs in " + dir_);
}

NatsServers::~NatsServers() { stop_all(); }

std::string NatsServers::url(int node) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_[node].port);
}

// Ends the node at once, with no chance to shut down in order, as in a crash. Its ports and store
// stay for restart(), and the pid of -1 makes a second call do nothing.
void NatsServers::kill(int node) {
  Node& n = nodes_[node];
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGKILL);
  waitpid(n.pid, nullptr, 0);
  n.pid = -1;
}

// Brings the node back on the same ports and the same store. It must be down first, by kill() for
// example, because spawn() overwrites the pid and the old process could no longer be waited for.
void NatsServers::restart(int node) {
  spawn(static_cast<size_t>(node));
  if (!ready(node)) throw std::runtime_error("nats-server did not start again");
}

// Only launches the process; whether it came up is for ready() to find out. The store directory
// may exist already, and its contents are kept.
void NatsServers::spawn(size_t i) {
  const std::string name = "n" + std::to_string(i);
  const std::string store = dir_ + "/" + name;
  std::filesystem::create_directories(store);
  std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p",
                                   std::to_string(nodes_[i].port), "-m",
                                   std::to_string(nodes_[i].monitor_port), "-js", "-sd", store,
                                   "-n", name, "-l", store + ".log"};
  // A single node runs without cluster options. In a cluster a node gets routes to the others: of
  // three nodes, node 1 is pointed at the cluster ports of nodes 0 and 2.
  if (nodes_.size() > 1) {
    std::string routes;
    for (size_t j = 0; j < nodes_.size(); ++j) {
      if (j == i) continue;
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                std::to_string(nodes_[j].cluster_port);
    }
    args.insert(args.end(), {"--cluster_name", "qrln-test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(nodes_[i].cluster_port),
                             "--routes", routes});
  }
  // The pointers lead into the strings of args, so args must be complete by now; adding to it
  // later could move them. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "nats-server", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run nats-server (is it installed?)");
  nodes_[i].pid = pid;
}

bool NatsServers::start_all() {
  for (Node& n : nodes_) {
    n.port = free_port();
    n.cluster_port = free_port();
    n.monitor_port = free_port();
  }
  // The whole set is spawned before any node is awaited: in a cluster JetStream needs a leader
  // chosen by a majority, so waiting for the first node alone would not succeed.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Clears what a failed attempt left behind. The log lies beside the directory, as n0.log next
    // to n0, so it is not removed.
    std::filesystem::remove_all(dir_ + "/n" + std::to_string(i));
    spawn(i);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!ready(static_cast<int>(i))) return false;
  }
  return true;
}

// Asks the node's own monitoring port instead of JetStream, so the numbers are those of that
// node's copy and not the stream leader's. Gives nullopt if the node cannot be reached or does not
// list the stream.
std::optional<NatsServers::Replica> NatsServers::replica(int node, const std::string& stream) const {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(nodes_[node].monitor_port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  // Ends the reading loop if the node goes silent for five seconds, so a stalled server cannot
  // hang the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // With HTTP/1.0 the server closes the connection after its reply, and that close is what ends
  // the reading loop.
  const std::string request =
      "GET /jsz?accounts=true&streams=true HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // The body follows the first empty line, whose four bytes are skipped below.
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  // Gives null for a body that is not valid JSON. The yyjson getters accept null, so the loops
  // then run zero times and the result stays empty.
  yyjson_doc* doc = yyjson_read(reply.data() + body + 4, reply.size() - body - 4, 0);
  std::optional<Replica> out;
  size_t i, n, j, m;
  yyjson_val *account, *detail;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "account_details"), i, n, account) {
    yyjson_arr_foreach(yyjson_obj_get(account, "stream_detail"), j, m, detail) {
      yyjson_val* name = yyjson_obj_get(detail, "name");
      if (!yyjson_is_str(name) || stream != yyjson_get_str(name)) continue;
      yyjson_val* state = yyjson_obj_get(detail, "state");
      Replica r;
      // A missing or non-numeric field reads as 0.
      r.messages = yyjson_get_uint(yyjson_obj_get(state, "messages"));
      r.first_seq = yyjson_get_uint(yyjson_obj_get(state, "first_seq"));
      r.last_seq = yyjson_get_uint(yyjson_obj_get(state, "last_seq"));
      r.bytes = yyjson_get_uint(yyjson_obj_get(state, "bytes"));
      out = r;
    }
  }
  yyjson_doc_free(doc);
  return out;
}

// JetStream answers on the node: the server is up and, in a cluster, has a meta leader.
bool NatsServers::ready(int node) {
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // Notices a server that has exited without waiting out the deadline. The call also reaps it,
    // so the pid is cleared and stop_all() will not wait for it again.
    if (waitpid(nodes_[node].pid, nullptr, WNOHANG) == nodes_[node].pid) {
      nodes_[node].pid = -1;
      return false;  // exited: most likely a port taken meanwhile
    }
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url(node).c_str()) == NATS_OK) {
      // Both start as null, so the same cleanup serves whether or not the calls below succeeded.
      jsCtx* js = nullptr;
      jsAccountInfo* info = nullptr;
      bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
      jsAccountInfo_Destroy(info);
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void NatsServers::stop_all() {
  // The signal goes to all nodes before any is waited for, so they shut down side by side.
  for (Node& n : nodes_) {
    if (n.pid > 0) ::kill(n.pid, SIGTERM);
  }
  for (Node& n : nodes_) {
    if (n.pid <= 0) continue;
    // A node that is still there after ten seconds is killed, and then waited for without a limit,
    // as SIGKILL cannot be ignored.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(n.pid, nullptr, WNOHANG) != n.pid) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(n.pid, SIGKILL);
        waitpid(n.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    n.pid = -1;
  }
}

NatsClient::NatsClient(const std::string& urls) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  std::vector<std::string> list;
  // Splits the list at commas. For "a,b" the first round takes "a" and moves to 2, the second
  // finds no comma, takes "b" and moves to 4, past the end.
  for (size_t at = 0; at <= urls.size();) {
    size_t comma = urls.find(',', at);
    if (comma == std::string::npos) comma = urls.size();
    list.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  // These point into the strings of list, which must stay unchanged until the options have been
  // set.
  std::vector<const char*> ptrs;
  for (const std::string& u : list) ptrs.push_back(u.c_str());
  natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
  // Reconnects without limit, 50 ms apart, so the client survives nodes being killed and restarted
  // during a test.
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 50);
  natsStatus s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) throw std::runtime_error("cannot connect to " + urls);
  jsOptions jo;
  jsOptions_Init(&jo);
  // Milliseconds a JetStream request may take before it fails.
  jo.Wait = 2000;
  if (natsConnection_JetStream(&js_, nc_, &jo) != NATS_OK)
    throw std::runtime_error("no JetStream at " + urls);
}

NatsClient::~NatsClient() {
  // The subscription is released before the connection it runs on.
  if (counter_ != nullptr) {
    natsSubscription_Unsubscribe(counter_);
    natsSubscription_Destroy(counter_);
  }
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

// Counts messages on the subject as they are published, apart from what a stream stores. Call it
// once for a client, as counter_ holds a single subscription.
void NatsClient::count_published(const std::string& subject) {
  auto on_message = [](natsConnection*, natsSubscription*, natsMsg* msg, void* count) {
    // Runs on a thread of the NATS library, so the counter is atomic. The callback owns the
    // message and has to destroy it.
    static_cast<std::atomic<uint64_t>*>(count)->fetch_add(1);
    natsMsg_Destroy(msg);
  };
  // Flushed: subscribed at the server before anything is published.
  if (natsConnection_Subscribe(&counter_, nc_, subject.c_str(), on_message, &published_) != NATS_OK ||
      natsConnection_Flush(nc_) != NATS_OK) {
    throw std::runtime_error("cannot subscribe to " + subject);
  }
}

std::optional<uint64_t> NatsClient::count(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  // Any failure gives nullopt, not just a missing stream: a cluster without a leader for the
  // moment looks the same.
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return std::nullopt;
  uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

int64_t NatsClient::replicas(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  // A failed request gives 0, which is no valid replica count.
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return 0;
  int64_t n = si->Config->Replicas;
  jsStreamInfo_Destroy(si);
  return n;
}

// Reads as many messages as the stream held at the start. One deadline of 60 seconds covers the
// count, the subscription and the fetching.
std::vector<StreamMessage> NatsClient::read_all(const std::string& stream) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A cluster that lost a node answers again once the stream has a leader.
  std::optional<uint64_t> total;
  while (!(total = count(stream))) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no stream " + stream);
  }
  // An ephemeral consumer without acknowledgements hands out the stream in batches.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.AckPolicy = js_AckNone;
  so.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* sub = nullptr;
  // The subject > matches everything, so the stream named in the options decides what is
  // delivered.
  while (js_PullSubscribe(&sub, js_, ">", nullptr, nullptr, &so, nullptr) != NATS_OK) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("cannot consume " + stream);
  }
  std::vector<StreamMessage> out;
  while (out.size() < *total) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    natsMsgList list{nullptr, 0};
    // Asks for up to 1000 messages and waits at most two seconds, so 2500 messages take at least
    // three rounds. A failed fetch is simply tried again until the deadline.
    if (natsSubscription_Fetch(&list, sub, 1000, 2000, nullptr) == NATS_OK) {
      for (int i = 0; i < list.Count; ++i) {
        natsMsg* msg = list.Msgs[i];
        StreamMessage m;
        m.subject = natsMsg_GetSubject(msg);
        // Copied by length, as the data may contain zero bytes.
        m.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
        m.msg_id = header(msg, "Nats-Msg-Id");
        m.seq = header(msg, "Quorlane-Seq");
        m.time = header(msg, "Quorlane-Time");
        m.tags = header(msg, "Quorlane-Tags");
        out.push_back(std::move(m));
      }
    }
    // Destroys the messages of the batch too, so the fields must have been copied before.
    natsMsgList_Destroy(&list);
  }
  natsSubscription_Destroy(sub);
  // A short read throws, so a caller never takes part of a stream for the whole.
  if (out.size() < *total) throw std::runtime_error("cannot read all of " + stream);
  return out;
}

}  // namespace quorlane::cli_test

namespace quorlane::cli_test {

void NatsClient::publish(const std::string& subject, const std::string& data,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  natsMsg* msg = nullptr;
  natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  for (const auto& [k, v] : headers) natsMsgHeader_Set(msg, k.c_str(), v.c_str());
  jsPubAck* ack = nullptr;
  // Waits for the server's acknowledgement, so after a normal return the stream has taken the
  // message. The message stays ours and is destroyed below.
  natsStatus s = js_PublishMsg(&ack, js_, msg, nullptr, nullptr);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) throw std::runtime_error("cannot publish to " + subject);
}

void NatsClient::add_stream(const std::string& stream, const std::string& subject) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject.c_str()};
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  // Kept on disk, so the messages outlast a killed server.
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, nullptr);
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) throw std::runtime_error("cannot make stream " + stream);
}

// Removes the messages but keeps the stream itself.
void NatsClient::purge(const std::string& stream) {
  if (js_PurgeStream(js_, stream.c_str(), nullptr, nullptr) != NATS_OK)
    throw std::runtime_error("cannot purge " + stream);
}

}  // namespace quorlane::cli_test
