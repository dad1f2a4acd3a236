// Redis Streams as a peer of the message benchmark: Debian's redis-server, started on a unix
// socket in the benchmark's directory (no TCP port, no persistence) and stopped by its pid.
// Built only where hiredis is found; without redis-server on the PATH the rows are skipped.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qrl::bench {

class RedisServer {
 public:
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() { stop(); }

  // Starts the server and waits until it answers PING on its socket; false when it cannot be
  // started (no redis-server) or does not answer within a few seconds.
  bool start(const std::string& dir) {
    socket_ = dir + "/redis.sock";
    const std::string log = dir + "/redis.log";
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(),
               "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir.c_str(),
               "--logfile", log.c_str(), "--daemonize", "no", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polled: the server says nothing on a pipe when it is ready, only its socket does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (redisContext* c = connect()) {
        redisFree(c);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }

  // A new connection that answers PING, or null.
  redisContext* connect() const {
    redisContext* c = redisConnectUnix(socket_.c_str());
    if (c == nullptr) return nullptr;
    if (c->err != 0) {
      redisFree(c);
      return nullptr;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
    const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    if (reply != nullptr) freeReplyObject(reply);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
    return c;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// One XADD of a message (its tags and data as fields), one request at a time; true when the
// server returned the new entry's id.
inline bool redis_xadd(redisContext* c, const std::string& tags_json, const std::string& data) {
  const char* argv[] = {"XADD", "messages", "*", "tags", tags_json.data(), "data", data.data()};
  const size_t lens[] = {4, 8, 1, 4, tags_json.size(), 4, data.size()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, 7, argv, lens));
  const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STRING;
  if (reply != nullptr) freeReplyObject(reply);
  return ok;
}

}  // namespace qrl::bench
