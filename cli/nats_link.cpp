/*
 * Keeps a connection to NATS with its JetStream context, and wraps the stream calls made through
 * that context. The constructor sets the options, retries the first connection if asked to wait,
 * and then obtains the context; the destructor releases them again. Once connected, the client
 * library reconnects by itself and callbacks report the changes on standard error. The stream
 * functions return an empty result for something not found where that is an ordinary answer, and
 * otherwise throw NatsTransient for passing conditions or Failure for the rest.
 */
#include "nats_link.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace qrl::cli {
namespace {

constexpr int64_t kFirstReconnectPauseMs = 50;
constexpr int64_t kLongestReconnectPauseMs = 2000;
// Publishes made while disconnected would reach the server after the ones lost with the
// connection, out of order; with no buffer they fail at once and the relay resynchronises.
constexpr int kReconnectBufferBytes = 1;

// Doubles from 50 ms per attempt up to the cap: attempt 1 waits 50, attempt 6 waits 1600, and
// attempt 7 would reach 3200 and is cut to 2000. Stopping at the cap also keeps the doubling from
// overflowing when attempts run high.
int64_t reconnect_pause(natsConnection*, int attempts, void*) {
  int64_t pause = kFirstReconnectPauseMs;
  for (int i = 1; i < attempts && pause < kLongestReconnectPauseMs; ++i) pause *= 2;
  return std::min(pause, kLongestReconnectPauseMs);
}

std::vector<std::string> split_urls(const std::string& urls) {
  std::vector<std::string> out;
  std::stringstream in(urls);
  std::string url;
  while (std::getline(in, url, ',')) {
    // For a piece of blanks only, the first search finds nothing and the erase empties it; the
    // second search's npos plus one then wraps to 0, which is a valid position. So "a, ,b" gives a
    // and b.
    url.erase(0, url.find_first_not_of(" \t"));
    url.erase(url.find_last_not_of(" \t") + 1);
    if (!url.empty()) out.push_back(url);
  }
  return out;
}

std::vector<std::string> tokens(const std::string& subject) {
  std::vector<std::string> out;
  std::stringstream in(subject);
  std::string t;
  while (std::getline(in, t, '.')) out.push_back(t);
  return out;
}

}  // namespace

std::string nats_error_text(const std::string& what, natsStatus status, jsErrCode code) {
  std::string text = what + ": " + natsStatus_GetText(status);
  // The client library keeps its last error per thread, so this must run on the thread of the
  // failed call, before another NATS call replaces the detail. The detail is added only if it says
  // more than the status text; the numeric code is the fallback.
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && std::string(detail) != natsStatus_GetText(status)) {
    text += std::string(" (") + detail + ")";
  } else if (code != 0) {
    text += " (error " + std::to_string(static_cast<int>(code)) + ")";
  }
  return text;
}

// Does not return: the status or code picks NatsTransient for conditions that may pass by
// themselves, and everything else becomes a Failure. Callers rely on this and use their results
// straight after the check.
void throw_nats(const std::string& what, natsStatus status, jsErrCode code) {
  std::string text = nats_error_text(what, status, code);
  switch (status) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_INSUFFICIENT_BUFFER:
      throw NatsTransient(text);
    default:
      break;
  }
  // 503-like answers while the cluster elects a leader.
  if (code == 10008 || code == 10009) throw NatsTransient(text);
  throw Failure(QRLN_ERR_IO, text);
}

// Doubles from 100 ms, capped at 5000, then picks a random value in the upper half: attempt 0
// gives 50 to 100 ms, attempt 6 gives 2500 to 5000. The spread keeps several processes from
// retrying in step. The generator is per thread, so it needs no lock.
std::chrono::milliseconds retry_pause(int attempt) {
  int64_t pause = 100;
  for (int i = 0; i < attempt && pause < 5000; ++i) pause *= 2;
  pause = std::min<int64_t>(pause, 5000);
  static thread_local std::minstd_rand jitter{std::random_device{}()};
  return std::chrono::milliseconds(pause / 2 + static_cast<int64_t>(jitter() % (pause / 2 + 1)));
}

// The caller keeps `last_cause` between attempts, so an outage with one unchanging cause is
// reported once, not on each retry.
void say_not_reachable(const std::string& what, const std::string& cause,
                       std::chrono::milliseconds pause, std::string& last_cause) {
  if (cause == last_cause) return;
  last_cause = cause;
  std::fprintf(stderr, "quorlane: %s not reachable: %s, retrying in %.1f s\n", what.c_str(),
               cause.c_str(), static_cast<double>(pause.count()) / 1000.0);
  std::fflush(stderr);
}

namespace {

std::string connected_url(natsConnection* nc) {
  char buf[256] = {0};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return "NATS";
  return buf;
}

// Runs on a thread of the client library, not on the one that uses the link.
void on_disconnected(natsConnection* nc, void*) {
  // Also called when the connection is closed at the end.
  if (natsConnection_IsClosed(nc)) return;
  std::fprintf(stderr, "quorlane: lost the connection to NATS; reconnecting\n");
  std::fflush(stderr);
}

void on_reconnected(natsConnection* nc, void*) {
  std::fprintf(stderr, "quorlane: connected to %s\n", connected_url(nc).c_str());
  std::fflush(stderr);
}

// The client library's text for a failed first connection names its internals; this says
// what happened.
std::string connect_cause(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
      return "no server answers";
    case NATS_TIMEOUT:
      return "no answer in time";
    case NATS_SSL_ERROR:
      return "TLS failed";
    case NATS_NOT_PERMITTED:
    case NATS_CONNECTION_AUTH_FAILED:
      return "not authorised";
    default:
      return natsStatus_GetText(s);
  }
}

}  // namespace

NatsLink::NatsLink(const std::string& urls, jsOptions* js_options, bool wait) : urls_(urls) {
  std::vector<std::string> list = split_urls(urls);
  if (list.empty()) throw Failure::usage("no NATS server URL given");
  std::vector<const char*> ptrs;
  for (const std::string& u : list) ptrs.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&options_);
  // Each step runs only if those before it succeeded, so `s` keeps the first failure for the
  // single check below. `ptrs` borrows its characters from `list`, which must stay unchanged until
  // this call.
  if (s == NATS_OK) s = natsOptions_SetServers(options_, ptrs.data(), static_cast<int>(ptrs.size()));
  // A negative limit means reconnecting without end.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options_, reconnect_pause, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options_, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options_, on_disconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options_, on_reconnected, nullptr);
  if (s != NATS_OK) {
    // A constructor that throws does not get its destructor run, so each failing exit here
    // releases by hand what exists so far.
    natsOptions_Destroy(options_);
    throw Failure(QRLN_ERR_USAGE, "invalid NATS server URL in " + urls);
  }
  std::string cause;
  bool waited = false;
  // The first attempt comes before any waiting, so a reachable server connects without a message.
  // A stop request is honoured after a failed attempt, even when waiting was asked for.
  for (int tries = 0; !try_connect(cause); ++tries) {
    if (!wait || stop_requested()) {
      natsOptions_Destroy(options_);
      nats_Close();
      throw Failure(QRLN_ERR_IO, "cannot connect to NATS at " + urls + ": " + cause);
    }
    const std::chrono::milliseconds pause = retry_pause(tries);
    // Announced once however many attempts follow; the same flag lets the later success be
    // reported only to someone who was told to wait.
    if (!waited) {
      std::fprintf(stderr, "quorlane: waiting for NATS at %s (%s)\n", urls.c_str(), cause.c_str());
      std::fflush(stderr);
      waited = true;
    }
    pause_unless_stopped(pause);
  }
  if (waited) {
    std::fprintf(stderr, "quorlane: connected to %s\n", connected_url(nc_).c_str());
    std::fflush(stderr);
  }
  s = natsConnection_JetStream(&js_, nc_, js_options);
  if (s != NATS_OK) {
    natsConnection_Destroy(nc_);
    natsOptions_Destroy(options_);
    nats_Close();
    throw Failure(QRLN_ERR_IO, "cannot use JetStream at " + urls + ": " + natsStatus_GetText(s));
  }
}

bool NatsLink::try_connect(std::string& cause) {
  natsStatus s = natsConnection_Connect(&nc_, options_);
  if (s == NATS_OK) return true;
  nc_ = nullptr;
  cause = connect_cause(s);
  return false;
}

// The context goes before the connection it was made from, and the options after that. Closing the
// library has to come last, because it expects its objects to have been destroyed already.
NatsLink::~NatsLink() {
  jsCtx_Destroy(js_);
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
  natsOptions_Destroy(options_);
  // Ends the client library's threads, so that the process leaves nothing behind.
  nats_Close();
}

bool NatsLink::connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

// Compares token by token. "*" stands for exactly one token and ">" for one or more at the end:
// "a.>" matches "a.b" and "a.b.c" but not "a", while "a.*" matches "a.b" but not "a.b.c", which
// the final size comparison rejects.
bool subject_matches(const std::string& pattern, const std::string& subject) {
  std::vector<std::string> p = tokens(pattern), s = tokens(subject);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

std::optional<StreamState> stream_state(jsCtx* js, const std::string& stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &code);
  // A missing stream is an ordinary answer here and comes back empty; other failures throw.
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return std::nullopt;
  if (s != NATS_OK) throw_nats("cannot read stream " + stream, s, code);
  StreamState state;
  if (si->Config != nullptr) {
    for (int i = 0; i < si->Config->SubjectsLen; ++i) state.subjects.emplace_back(si->Config->Subjects[i]);
    state.replicas = si->Config->Replicas;
    state.duplicate_window_ns = si->Config->Duplicates;
  }
  state.first_seq = si->State.FirstSeq;
  state.last_seq = si->State.LastSeq;
  state.created_ns = si->Created;
  // The subjects were copied into strings, so the returned state does not depend on the info freed
  // here.
  jsStreamInfo_Destroy(si);
  return state;
}

void create_stream(jsCtx* js, const std::string& stream, const std::vector<std::string>& subjects,
                   int64_t replicas, int64_t duplicate_window_ns) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  std::vector<const char*> ptrs;
  for (const std::string& s : subjects) ptrs.push_back(s.c_str());
  // The configuration borrows these pointers, so `stream`, `subjects` and `ptrs` must outlive
  // js_AddStream.
  cfg.Name = stream.c_str();
  cfg.Subjects = ptrs.data();
  cfg.SubjectsLen = static_cast<int>(ptrs.size());
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  cfg.Duplicates = duplicate_window_ns;
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &code);
  // A single server takes any replica count and keeps one copy.
  const int64_t made = (s == NATS_OK && si != nullptr && si->Config != nullptr) ? si->Config->Replicas : replicas;
  // Judged by the absence of cluster information, since the replica count alone would not show it.
  // This and `made` have to be worked out before `si` is destroyed on the next line.
  const bool single = s == NATS_OK && si != nullptr && si->Cluster == nullptr;
  jsStreamInfo_Destroy(si);
  const std::string too_few = "cannot create stream " + stream + " with " + std::to_string(replicas) +
                              " replicas: the cluster has fewer servers; give --replicas at most its size";
  if (s == NATS_OK && (made < replicas || (single && replicas > 1))) {
    js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
    throw Failure(QRLN_ERR_USAGE, too_few);
  }
  if (code == JSInsufficientResourcesErr || code == JSClusterNoPeersErr ||
      code == JSStreamReplicasNotSupportedErr)
    throw Failure(QRLN_ERR_USAGE, too_few);
  // A stream that already has this name counts as success; its settings are not compared with the
  // ones asked for.
  if (s == NATS_OK || code == JSStreamNameExistErr) return;
  throw_nats("cannot create stream " + stream, s, code);
}

// The caller owns the returned message and must destroy it. Null means the stream has no message
// on the subject; a missing stream throws instead, which is why its code is excluded from the
// not-found case.
natsMsg* last_message_on(jsCtx* js, const std::string& stream, const std::string& subject) {
  natsMsg* msg = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetLastMsg(&msg, js, stream.c_str(), subject.c_str(), nullptr, &code);
  if (code == JSNoMessageFoundErr) return nullptr;
  if (s == NATS_NOT_FOUND && code != JSStreamNotFoundErr) return nullptr;
  if (s != NATS_OK) throw_nats("cannot read the last message of stream " + stream, s, code);
  return msg;
}

// The value belongs to the message, so it is copied and stays valid after the message is
// destroyed.
std::optional<std::string> header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace qrl::cli
