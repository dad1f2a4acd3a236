// The relay's hold on NATS: one connection that reconnects with backoff, its JetStream
// context, and the few stream requests the relay makes. The only code that sees the client
// library's types, beside the two relay directions.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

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

class NatsLink {
 public:
  // Connects to one of the comma-separated URLs (failing when none answers); afterwards
  // reconnects forever, also to the servers the cluster announces, with a growing pause.
  // `js_options` configures the JetStream context; nullptr for the defaults.
  NatsLink(const std::string& urls, jsOptions* js_options);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* connection() const { return nc_; }
  jsCtx* js() const { return js_; }
  bool connected() const;

 private:
  natsOptions* options_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Whether `subject` falls under `pattern` ("*" one token, ">" the rest).
bool subject_matches(const std::string& pattern, const std::string& subject);

// The stream's subjects, or nullopt when there is no such stream.
std::optional<std::vector<std::string>> stream_subjects(jsCtx* js, const std::string& stream);

// Creates a file-backed stream taking `subjects`; a stream made meanwhile by another is fine.
void create_stream(jsCtx* js, const std::string& stream, const std::vector<std::string>& subjects,
                   int64_t replicas);

// The last message on `subject`, nullptr when the subject has none. The caller destroys it.
natsMsg* last_message_on(jsCtx* js, const std::string& stream, const std::string& subject);

// A header's value, or nullopt.
std::optional<std::string> header(natsMsg* msg, const char* key);

}  // namespace qrl::cli
