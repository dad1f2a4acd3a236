// quorlane serve under load, with its peers in the same run:
//  1. append-to-event latency of one server-sent event client on loopback, beside the
//     library's own follower in this process (goal: SSE p50 <= 1 ms);
//  2. 1,000 SSE clients at 1,000 messages a second: every client must get every message;
//     p99 latency and the server's peak RSS (goals: p99 <= 50 ms, RSS <= 200 MB);
//  3. GET /pools/NAME/messages/SEQ with wrk, beside nginx serving a static file of the same
//     size (goal: >= 0.5x nginx's rate). nginx and wrk are Debian's; this program starts and
//     stops them. Each message carries the monotonic time taken just before its append.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorlane.h"

namespace {

// The monotonic clock does not jump when the wall time is set, so a stamp from one thread can be
// subtracted from a reading in another.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

// Sorts its own copy and takes element floor(p * n), held to the last one: of 2000 samples p50 is
// index 1000 and p99 index 1980. Input is nanoseconds, the result milliseconds; no samples give 0.
double pct(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))] / 1e6;
}

// A `pid` of -1 means that there is nothing to stop. `out` is open even when the output was not
// captured.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Needs a full path in argv[0], since execv does not search PATH. Standard error stays shared with
// this program.
Child spawn(const std::vector<std::string>& argv, bool capture) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    // After this the child's standard output is its only hold on the pipe, as both original ends
    // are closed, so the reader sees the end when the child exits.
    dup2(capture ? fds[1] : open("/dev/null", O_WRONLY), 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit leaves without flushing stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // If the parent kept this end, reading until the end of the output, as wrk_rate() does, would
  // never finish.
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Waits for the exit, so what follows can rely on the process being gone. A second call does
// nothing because the pid has been cleared.
void stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  c.pid = -1;
}

// The first line a child writes (the server's "serving URL"), waited for with a bound.
std::string first_line(int fd) {
  // Read a byte at a time so that nothing past the newline is consumed. The ten seconds bound the
  // wait for each byte; on a timeout or an early end the partial line is returned, and main
  // rejects it if it does not look right.
  std::string line;
  char ch;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  // Without Nagle's algorithm small writes leave at once instead of waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still 0, which lets the kernel pick a free one; getsockname then tells
  // which. The socket is closed so that nginx can bind the port.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// An SSE client: HTTP/1.0, so the body comes unchunked, read line by line.
struct SseClient {
  // Closed by whoever runs the client, not by a destructor.
  int fd = -1;
  // Holds the unfinished last line between calls of pump(), so an event split over two reads is
  // still parsed whole.
  std::string buf;
  uint64_t got = 0;

  void open(uint16_t port, const std::string& pool) {
    fd = connect_to(port);
    const std::string req = "GET /pools/" + pool + "/follow?new=1 HTTP/1.0\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write");
  }
  // Reads what is there; hands each message's "t" to `seen`. false at the end of the stream.
  template <typename F>
  bool pump(F&& seen) {
    char chunk[65536];
    // One read per call on a blocking socket: with nothing there it waits. The many-client readers
    // therefore call it only after epoll reports the descriptor.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      // HTTP headers, blank separators and other event fields go through the same loop and drop
      // out here.
      if (line.rfind("data: ", 0) != 0) continue;
      const size_t t = line.find("\"t\":");
      if (t == std::string::npos) continue;
      ++got;
      // The 4 skips the key `"t":` itself; from `data: {"pad":"xx","t":123}` this passes on 123.
      seen(std::strtoull(line.c_str() + t + 4, nullptr, 10));
    }
    return true;
  }
};

// The stamp travels inside the message, so a reader gets the latency by subtracting it from its
// own now_ns(). `pad` sets the size; the key `t` is what pump() and the follower search for.
void append_stamped(qrln_pool* pool, uint64_t pad) {
  std::string json = "{\"pad\":\"" + std::string(pad, 'x') + "\",\"t\":" + std::to_string(now_ns()) + "}";
  if (qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                                nullptr, 0, QRLN_DURABILITY_FAST, nullptr, nullptr, nullptr) != 0)
    die("append");
}

// VmHWM is the kernel's high-water mark for resident memory, in kB, so one reading at the end
// covers the peak. The process must still be running; without the line the result is 0.
uint64_t peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  uint64_t value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    // Skips the rest of a line whose key was not the one wanted, so that the next token read is a
    // key again.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void single_client(uint16_t port, qrln_pool* pool) {
  constexpr int kSamples = 2000;
  SseClient c;
  c.open(port, "lat");
  // Headers and the first lines come at once; then the stream waits.
  pollfd p{c.fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) die("no answer from the server");
  // Takes the response headers off the socket before the first append, so the samples measure a
  // stream that is already waiting.
  c.pump([](uint64_t) {});
  std::vector<uint64_t> sse;
  for (int i = 0; i < kSamples; ++i) {
    append_stamped(pool, 16);
    // One message is in flight at a time: the next append waits until this one has arrived, so no
    // sample includes time queued behind another.
    const uint64_t want = c.got + 1;
    while (c.got < want) {
      if (!c.pump([&](uint64_t t) { sse.push_back(now_ns() - t); })) die("stream ended");
    }
  }
  close(c.fd);

  qrln_stream_options o;
  qrln_stream_options_init(&o);
  // The stream is opened before the thread starts and before the appends below, so it begins after
  // the SSE samples already in this pool.
  o.from_newest = 1;
  qrln_stream* stream = nullptr;
  if (qrln_stream_open_with_options(pool, &o, &stream, nullptr) != 0) die("stream");
  std::vector<uint64_t> lib;
  std::atomic<bool> done{false};
  std::thread follower([&] {
    for (int i = 0; i < kSamples; ++i) {
      qrln_buf buf{};
      if (qrln_stream_next(stream, &buf, nullptr) != 1) die("next");
      // Taken before the copy and the parsing, so neither counts as latency.
      const uint64_t at = now_ns();
      std::string text(reinterpret_cast<char*>(buf.data), buf.len);
      qrln_buf_free(&buf);
      lib.push_back(at - std::strtoull(text.c_str() + text.find("\"t\":") + 4, nullptr, 10));
      done.store(true);
    }
  });
  for (int i = 0; i < kSamples; ++i) {
    // Cleared before the append: the follower may answer at once, and clearing afterwards could
    // wipe out its signal and leave this loop waiting.
    done.store(false);
    append_stamped(pool, 16);
    while (!done.load()) std::this_thread::yield();
  }
  // `lib` is written by the follower alone and read only after this join, so it needs no lock.
  follower.join();
  qrln_stream_free(stream);
  std::printf("SSE append-to-event, one client   p50 %7.3f ms  p99 %7.3f ms   (goal p50 <= 1 ms)\n",
              pct(sse, 0.5), pct(sse, 0.99));
  std::printf("library follower, same machine    p50 %7.3f ms  p99 %7.3f ms   (peer)\n",
              pct(lib, 0.5), pct(lib, 0.99));
}

void many_clients(uint16_t port, qrln_pool* pool, pid_t server) {
  constexpr int kClients = 1000;
  constexpr int kThreads = 8;        // readers, so that the clients keep up with the server
  constexpr int kMessages = 3000;    // 3 s at 1,000 a second
  std::vector<SseClient> clients(kClients);
  for (SseClient& c : clients) c.open(port, "many");
  std::atomic<int> opened{0};
  // One list per reader thread, merged after the joins, so recording a latency takes no lock.
  std::vector<std::vector<uint64_t>> lat(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      int ep = epoll_create1(0);
      int mine = 0;
      // Deals the clients out in steps of eight: thread 0 gets 0, 8, 16 and so on, 125 each. A
      // client is pumped by one thread only, which is why its buffer and count need no lock.
      for (int i = t; i < kClients; i += kThreads, ++mine) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &e);
      }
      // A stream's start is fixed once its first lines have come.
      std::vector<bool> seen(kClients, false);
      int ready = 0;
      epoll_event events[128];
      const uint64_t open_deadline = now_ns() + 30'000'000'000ull;
      while (ready < mine && now_ns() < open_deadline) {
        const int n = epoll_wait(ep, events, 128, 100);
        for (int k = 0; k < n; ++k) {
          const uint32_t i = events[k].data.u32;
          clients[i].pump([](uint64_t) {});
          // An empty buffer means that what has arrived ended on a complete line. Each client is
          // counted once, and appending starts when all 1,000 have been counted.
          if (!seen[i] && clients[i].buf.empty()) {
            seen[i] = true;
            ++ready;
            opened.fetch_add(1);
          }
        }
      }
      // 125 clients times 3000 messages is 375,000 latencies per thread, reserved up front so that
      // growing the list does not disturb the timing.
      const uint64_t want = static_cast<uint64_t>(mine) * kMessages;
      uint64_t got = 0;
      lat[t].reserve(want);
      const uint64_t deadline = now_ns() + 60'000'000'000ull;
      // The deadline ends the wait if messages go missing; the shortfall then shows in the count
      // of complete clients. The 100 ms epoll timeout lets the deadline be noticed while nothing
      // arrives.
      while (got < want && now_ns() < deadline) {
        const int n = epoll_wait(ep, events, 128, 100);
        for (int k = 0; k < n; ++k) {
          clients[events[k].data.u32].pump([&](uint64_t at) {
            lat[t].push_back(now_ns() - at);
            ++got;
          });
        }
      }
      close(ep);
    });
  }
  while (opened.load() < kClients) std::this_thread::yield();
  const uint64_t start = now_ns();
  for (int i = 0; i < kMessages; ++i) {
    // Due times are counted from the start, not from the previous append, so a late append does
    // not push back the rest: message 2999 is due at 2.999 s.
    const uint64_t due = start + static_cast<uint64_t>(i) * 1000000u;
    while (now_ns() < due) std::this_thread::yield();
    append_stamped(pool, 64);
  }
  for (std::thread& r : readers) r.join();
  // Read while the server is still alive. The peak covers its whole life so far, the single-client
  // run included.
  const uint64_t rss = peak_rss_kb(server);
  std::vector<uint64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  uint64_t complete = 0;
  for (SseClient& c : clients) {
    // The comparison adds 1 for a client with exactly 3000 messages and 0 for one with fewer or
    // more.
    complete += c.got == static_cast<uint64_t>(kMessages);
    close(c.fd);
  }
  std::printf("1,000 SSE clients at 1,000 msg/s   p50 %7.3f ms  p99 %7.3f ms   (goal p99 <= 50 ms)\n",
              pct(all, 0.5), pct(all, 0.99));
  std::printf("  clients that got every message   %llu of %d; server peak RSS %.1f MB (goal <= 200 MB)\n",
              static_cast<unsigned long long>(complete), kClients, rss / 1024.0);
}

// Reads to the end of the output before waiting, so wrk cannot block on a full pipe while this
// program waits for its exit.
double wrk_rate(const std::string& url) {
  Child w = spawn({"/usr/bin/wrk", "-t4", "-c64", "-d3s", url}, true);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(w.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(w.pid, &status, 0);
  close(w.out);
  const size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) die("wrk printed no rate:\n" + out);
  // 13 is the length of the label `Requests/sec:`; strtod skips the blanks after it.
  return std::strtod(out.c_str() + at + 13, nullptr);
}

void get_rate(uint16_t port, qrln_pool* pool, const std::string& dir) {
  if (access("/usr/bin/wrk", X_OK) != 0 || access("/usr/sbin/nginx", X_OK) != 0) {
    std::printf("GET rate: skipped (wrk or nginx missing: run scripts/install-deps.sh)\n");
    return;
  }
  append_stamped(pool, 200);
  // The `struct` is needed: the library has a function of the same name, called on the next line.
  struct qrln_pool_info info{};
  qrln_pool_info(pool, &info, nullptr);
  qrln_buf msg{};
  if (qrln_pool_get_json(pool, info.newest_seq, &msg, nullptr) != 0) die("get");
  const std::string www = dir + "/www";
  std::filesystem::create_directories(www);
  // mkdtemp makes the directory accessible to its owner only, and nginx started by root serves
  // files from workers under another user.
  chmod(dir.c_str(), 0755);
  chmod(www.c_str(), 0755);
  // The file holds the message as the library returns it, so both servers send a body of the same
  // size. The temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(www + "/message.json", std::ios::binary)
      .write(reinterpret_cast<char*>(msg.data), static_cast<std::streamsize>(msg.len));
  const size_t size = msg.len;
  qrln_buf_free(&msg);
  const uint16_t nginx_port = free_port();
  const std::string conf = dir + "/nginx.conf";
  // `daemon off` keeps nginx in the process that was spawned, so stop() signals the right one. The
  // pid file, error log and temporary paths lie in the benchmark's directory, so no system
  // directory has to be writable.
  std::ofstream(conf) << "worker_processes auto;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                      << "error_log " << dir << "/nginx-error.log;\n"
                      << "events { worker_connections 1024; }\n"
                      << "http { access_log off; client_body_temp_path " << dir << "/t1;\n"
                      << "  proxy_temp_path " << dir << "/t2; fastcgi_temp_path " << dir << "/t3;\n"
                      << "  uwsgi_temp_path " << dir << "/t4; scgi_temp_path " << dir << "/t5;\n"
                      << "  server { listen 127.0.0.1:" << nginx_port << "; root " << www << "; } }\n";
  Child nginx = spawn({"/usr/sbin/nginx", "-c", conf, "-p", dir}, false);
  // Wait until nginx answers.
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nginx_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) break;
    // A poll on no descriptors is a 10 ms sleep; 500 tries give nginx about five seconds.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);  // nginx is starting; nothing here to wait on but time
  }
  // The two are loaded one after the other, so they do not compete with each other for the
  // processors.
  const double ours = wrk_rate("http://127.0.0.1:" + std::to_string(port) + "/pools/get/messages/" +
                               std::to_string(info.newest_seq));
  const double theirs = wrk_rate("http://127.0.0.1:" + std::to_string(nginx_port) + "/message.json");
  stop(nginx);
  std::printf("GET one message (%zu B), wrk -t4 -c64   serve %9.0f req/s   nginx %9.0f req/s   "
              "ratio %.2fx (goal >= 0.5x)\n",
              size, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main() {
  // A write to a connection that the other side has closed then returns an error instead of
  // killing the program.
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The 1,000 clients need as many sockets here and again in the server. The limit is inherited
  // over fork and exec, so it has to be raised before the server is spawned.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::string dir = (std::filesystem::temp_directory_path() / "qrln-serve-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  qrln_client* client = nullptr;
  if (qrln_client_new(dir.c_str(), &client, nullptr) != 0) die("client");
  qrln_pool *lat = nullptr, *many = nullptr, *get = nullptr;
  // The names are also used in the request paths: "lat" and "many" by the followers, "get" by the
  // GET benchmark.
  if (qrln_pool_create(client, "lat", 64u << 20, &lat, nullptr) != 0 ||
      qrln_pool_create(client, "many", 64u << 20, &many, nullptr) != 0 ||
      qrln_pool_create(client, "get", 1u << 20, &get, nullptr) != 0)
    die("create");
  Child server = spawn({QUORLANE_CLI, "--dir", dir, "serve", "--listen", "127.0.0.1:0"}, true);
  const std::string line = first_line(server.out);
  const size_t colon = line.rfind(':');
  if (line.find("serving") == std::string::npos || colon == std::string::npos)
    die("serve did not start: " + line);
  const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));

  single_client(port, lat);
  many_clients(port, many, server.pid);
  get_rate(port, get, dir);

  // The server goes first, so that it is no longer using the pools' directory when that is
  // removed.
  stop(server);
  qrln_pool_free(lat);
  qrln_pool_free(many);
  qrln_pool_free(get);
  qrln_client_free(client);
  std::filesystem::remove_all(dir);
  return 0;
}
