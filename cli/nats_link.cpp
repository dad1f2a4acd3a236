#include "nats_link.h"

#include <algorithm>
#include <sstream>

namespace qrl::cli {
namespace {

constexpr int64_t kFirstReconnectPauseMs = 50;
constexpr int64_t kLongestReconnectPauseMs = 2000;
// Publishes made while disconnected would reach the server after the ones lost with the
// connection, out of order; with no buffer they fail at once and the relay resynchronises.
constexpr int kReconnectBufferBytes = 1;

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
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && std::string(detail) != natsStatus_GetText(status)) {
    text += std::string(" (") + detail + ")";
  } else if (code != 0) {
    text += " (error " + std::to_string(static_cast<int>(code)) + ")";
  }
  return text;
}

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

NatsLink::NatsLink(const std::string& urls, jsOptions* js_options) {
  std::vector<std::string> list = split_urls(urls);
  if (list.empty()) throw Failure::usage("no NATS server URL given");
  std::vector<const char*> ptrs;
  for (const std::string& u : list) ptrs.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&options_);
  if (s == NATS_OK) s = natsOptions_SetServers(options_, ptrs.data(), static_cast<int>(ptrs.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options_, reconnect_pause, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options_, kReconnectBufferBytes);
  if (s != NATS_OK) {
    natsOptions_Destroy(options_);
    throw Failure(QRLN_ERR_USAGE, nats_error_text("invalid NATS options for " + urls, s));
  }
  s = natsConnection_Connect(&nc_, options_);
  if (s != NATS_OK) {
    std::string text = nats_error_text("cannot connect to NATS at " + urls, s);
    natsOptions_Destroy(options_);
    nats_Close();
    throw Failure(QRLN_ERR_IO, text);
  }
  s = natsConnection_JetStream(&js_, nc_, js_options);
  if (s != NATS_OK) {
    std::string text = nats_error_text("cannot use JetStream", s);
    natsConnection_Destroy(nc_);
    natsOptions_Destroy(options_);
    nats_Close();
    throw Failure(QRLN_ERR_IO, text);
  }
}

NatsLink::~NatsLink() {
  jsCtx_Destroy(js_);
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
  natsOptions_Destroy(options_);
  // Ends the client library's threads, so that the process leaves nothing behind.
  nats_Close();
}

bool NatsLink::connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

bool subject_matches(const std::string& pattern, const std::string& subject) {
  std::vector<std::string> p = tokens(pattern), s = tokens(subject);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

std::optional<std::vector<std::string>> stream_subjects(jsCtx* js, const std::string& stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return std::nullopt;
  if (s != NATS_OK) throw_nats("cannot read stream " + stream, s, code);
  std::vector<std::string> subjects;
  for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
    subjects.emplace_back(si->Config->Subjects[i]);
  }
  jsStreamInfo_Destroy(si);
  return subjects;
}

void create_stream(jsCtx* js, const std::string& stream, const std::vector<std::string>& subjects,
                   int64_t replicas) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  std::vector<const char*> ptrs;
  for (const std::string& s : subjects) ptrs.push_back(s.c_str());
  cfg.Name = stream.c_str();
  cfg.Subjects = ptrs.data();
  cfg.SubjectsLen = static_cast<int>(ptrs.size());
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &code);
  jsStreamInfo_Destroy(si);
  if (s == NATS_OK || code == JSStreamNameExistErr) return;
  throw_nats("cannot create stream " + stream, s, code);
}

natsMsg* last_message_on(jsCtx* js, const std::string& stream, const std::string& subject) {
  natsMsg* msg = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetLastMsg(&msg, js, stream.c_str(), subject.c_str(), nullptr, &code);
  if (code == JSNoMessageFoundErr) return nullptr;
  if (s == NATS_NOT_FOUND && code != JSStreamNotFoundErr) return nullptr;
  if (s != NATS_OK) throw_nats("cannot read the last message of stream " + stream, s, code);
  return msg;
}

std::optional<std::string> header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace qrl::cli
