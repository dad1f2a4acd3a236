/*
 * Turns the options of the serve subcommand into a running HTTP server and keeps it up until a
 * stop signal. The constructor binds the options to fields, and run() reads them once parsing is
 * over. It checks the address, the token and the CORS origin before it turns to the pool
 * directory. After that the order matters: the stop signals are blocked before the server starts
 * its threads, then the calling thread waits for one of them and stops the server.
 */
#include "serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pool_files.h"
#include "failure.h"
#include "serve_http.h"
#include "serve_pools.h"
#include "text.h"

namespace qrl::cli {
namespace {

struct ListenAddress {
  sockaddr_storage addr{};
  std::string text;  // as printed: 127.0.0.1 or [::1]
  bool loopback = false;
};

ListenAddress parse_listen(const std::string& text) {
  // The last colon splits off the port, because an IPv6 host has colons of its own: [::1]:8476
  // gives [::1] and 8476. A bare ::1 gives the host ":" and port 1, and inet_pton then refuses
  // that host.
  const size_t colon = text.rfind(':');
  const auto bad = [&]() -> Failure {
    return Failure::usage("invalid --listen \"" + text +
                          "\": give ADDRESS:PORT, such as 127.0.0.1:8476 or [::1]:8476");
  };
  if (colon == std::string::npos) throw bad();
  std::string host = text.substr(0, colon);
  std::optional<uint64_t> port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) throw bad();
  ListenAddress out;
  // inet_pton takes numeric addresses only, so this one name is replaced by hand; no other name is
  // looked up.
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      throw bad();
    out.loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) ||
                   (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && a6->sin6_addr.s6_addr[12] == 127);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) throw bad();
    out.loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
  }
  out.text = host;
  return out;
}

std::string read_token(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno is copied first, since building the message may change it.
    const int err = errno;
    throw Failure(err == ENOENT ? QRLN_ERR_NOT_FOUND : err == EACCES ? QRLN_ERR_PERMISSION
                                                                     : QRLN_ERR_IO,
                  std::string("cannot read the token file: ") + std::strerror(err),
                  to_utf8_lossy(file));
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && std::strchr(" \t\r\n", token.back()) != nullptr) token.pop_back();
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos)
    throw Failure::usage("the token file must hold one token on one line");
  return token;
}

// A thousand followers need more descriptors than the usual soft limit of 1024.
void raise_descriptor_limit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges. If either call
  // fails, the server carries on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

ServeCommand::ServeCommand(CLI::App& app) {
  sub_ = app.add_subcommand(
      "serve",
      "Serve the pools of the pool directory over HTTP: a JSON interface, server-sent\n"
      "events, Prometheus metrics and a live page at /. Runs until Ctrl-C or SIGTERM.");
  sub_->footer(
      "Examples:\n"
      "  quorlane serve                                   # http://127.0.0.1:8476/\n"
      "  quorlane serve --pool orders --allow-append\n"
      "  quorlane serve --listen 0.0.0.0:8476 --token-file /etc/quorlane/token");
  // The parser writes through references into options_, so this object must stay where it is until
  // parsing is over.
  sub_->add_option("--listen", options_.listen,
                   "ADDRESS:PORT to listen on (default 127.0.0.1:8476; port 0 picks a free one).\n"
                   "Any address but loopback needs --token-file")
      ->type_name("ADDR:PORT");
  sub_->add_option("--pool", options_.pools, "Serve only this pool; repeat for several")
      ->type_name("NAME");
  sub_->add_flag("--allow-append", options_.allow_append,
                 "Accept POST /pools/NAME/messages (otherwise the server only reads)");
  sub_->add_option("--token-file", options_.token_file,
                   "A file holding the bearer token that every request must carry")
      ->type_name("FILE");
  sub_->add_option("--cors", options_.cors,
                   "Allow pages of this origin (https://host:port) to call the server")
      ->type_name("ORIGIN");
  sub_->add_flag("--verbose,-v", options_.verbose, "Log one line per request on standard error");
}

int ServeCommand::run(const Globals& g) const {
  const ServeOptions& o = options_;
  ListenAddress listen = parse_listen(o.listen);
  ServerConfig config;
  config.allow_append = o.allow_append;
  config.cors = o.cors;
  config.verbose = o.verbose;
  if (o.token_file) config.token = read_token(*o.token_file);
  if (!listen.loopback && !config.token)
    throw Failure::usage("listening on " + listen.text +
                         " lets other machines in: give --token-file FILE with a bearer token, "
                         "or listen on 127.0.0.1");
  // The origin is sent back in a response header, where a line break would start another header.
  if (o.cors && (o.cors->empty() || o.cors->find_first_of("\r\n") != std::string::npos))
    throw Failure::usage("invalid --cors origin");

  ServedPools pools(pool_directory(g.dir), o.pools);
  raise_descriptor_limit();
  // The signals are taken by this thread alone, with sigwait, once every thread of the server
  // has inherited the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared after pools and so destroyed before it: the server keeps a reference to pools.
  HttpServer server(pools, config);
  const uint16_t port = server.start(reinterpret_cast<const sockaddr*>(&listen.addr));
  std::printf("quorlane: serving http://%s:%u/\n", listen.text.c_str(), static_cast<unsigned>(port));
  // Flushed at once, so that a program reading this through a pipe learns the port without waiting
  // for the buffer to fill.
  std::fflush(stdout);
  int sig = 0;
  // A signal that came during start-up is pending because of the mask, and sigwait then returns at
  // once.
  sigwait(&stop_signals, &sig);
  server.stop();
  return kExitOk;
}

}  // namespace qrl::cli
