// The relay's hold on NATS: one connection that reconnects with backoff, its JetStream
// context, and the few stream requests the relay makes. The only code that sees the client
// library's types, beside the two relay directions.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "relay.h"

namespace qrl::cli {

// A failure that a retry after a reconnect may cure (the servers away, no stream leader).
class NatsTransient : public Failure {
 public:
  explicit NatsTransient(std::string message) : Failure(QRLN_ERR_IO, std::move(message)) {}
};

// "what: status text (server's description)".
std::string nats_error_text(const std::string& what, natsStatus status, jsErrCode code = jsErrCode(0));

// Throws NatsTransient for statuses of an absent or changing cluster, Failure for the rest.
[[noreturn]] void throw_nats(const std::string& what, natsStatus status,
                             jsErrCode code = jsErrCode(0));

// The pause before the next try: doubling from 100 ms up to 5 s, each shortened by up to a
// half at random so that many relays do not come back in step.
std::chrono::milliseconds retry_pause(int attempt);

// Runs `attempt` until it gets past the servers' absence: a NatsTransient is retried after
// retry_pause (with one line "quorlane: WHAT not reachable: ..., retrying in N s" on standard
// error whenever the cause changes), unless `once`, when it is thrown. Other failures pass.
// False when a stop was requested meanwhile.
template <class F>
bool with_retries(bool once, const std::string& what, F attempt);

class NatsLink {
 public:
  // Connects to one of the comma-separated URLs; afterwards reconnects forever, also to the
  // servers the cluster announces, with a growing pause. With `wait` it keeps trying the first
  // connection too (until a stop request), saying so on standard error once, else it fails at
  // once. Losing and regaining the connection is one line each on standard error.
  // `js_options` configures the JetStream context; nullptr for the defaults.
  NatsLink(const std::string& urls, jsOptions* js_options, bool wait);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* connection() const { return nc_; }
  jsCtx* js() const { return js_; }
  bool connected() const;

 private:
  bool try_connect(std::string& cause);

  std::string urls_;
  natsOptions* options_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Whether `subject` falls under `pattern` ("*" one token, ">" the rest).
bool subject_matches(const std::string& pattern, const std::string& subject);

// What the relay needs to know of a stream.
struct StreamState {
  std::vector<std::string> subjects;
  uint64_t first_seq = 0;  // past last_seq while the stream is empty
  uint64_t last_seq = 0;
  int64_t replicas = 1;
  int64_t duplicate_window_ns = 0;
  int64_t created_ns = 0;
};

// The stream's state, or nullopt when there is no such stream.
std::optional<StreamState> stream_state(jsCtx* js, const std::string& stream);

// Creates a file-backed stream taking `subjects` with `replicas` copies and the given duplicate
// window; a stream made meanwhile by another is fine. A cluster with fewer servers than
// `replicas` is refused with a message saying so.
void create_stream(jsCtx* js, const std::string& stream, const std::vector<std::string>& subjects,
                   int64_t replicas, int64_t duplicate_window_ns);

// The last message on `subject`, nullptr when the subject has none. The caller destroys it.
natsMsg* last_message_on(jsCtx* js, const std::string& stream, const std::string& subject);

// A header's value, or nullopt.
std::optional<std::string> header(natsMsg* msg, const char* key);

void say_not_reachable(const std::string& what, const std::string& cause,
                       std::chrono::milliseconds pause, std::string& last_cause);

template <class F>
bool with_retries(bool once, const std::string& what, F attempt) {
  std::string last_cause;
  for (int tries = 0;; ++tries) {
    if (stop_requested()) return false;
    try {
      attempt();
      return true;
    } catch (const NatsTransient& t) {
      if (once) throw;
      const std::chrono::milliseconds pause = retry_pause(tries);
      say_not_reachable(what, t.message(), pause, last_cause);
      pause_unless_stopped(pause);
    }
  }
}

}  // namespace qrl::cli
