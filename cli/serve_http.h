// The HTTP side of `quorlane serve`: libmicrohttpd with a thread per connection, so that a
// server-sent event stream may wait for its pool without holding up anyone else.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct MHD_Daemon;

namespace qrl::cli {

class ServedPools;

struct ServerConfig {
  bool allow_append = false;
  std::optional<std::string> token;  // a bearer token every API request must carry
  std::optional<std::string> cors;   // the origin named in CORS headers
  bool verbose = false;              // one line per request on standard error
  size_t max_body = 4u << 20;        // bytes of one POST body
};

class HttpServer {
 public:
  HttpServer(ServedPools& pools, ServerConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `addr` (IPv4 or IPv6); returns the port bound. Throws Failure.
  uint16_t start(const sockaddr* addr);
  // Ends every stream and waits for the connections' threads.
  void stop();

  // For the request handlers.
  ServedPools& pools() { return pools_; }
  const ServerConfig& config() const { return config_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  void log(const std::string& line);

 private:
  ServedPools& pools_;
  ServerConfig config_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> stopping_{false};
};

}  // namespace qrl::cli
