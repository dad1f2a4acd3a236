/*
 * Answers HTTP requests for the pools through libmicrohttpd. The library calls on_request several
 * times for a request: the first call makes a Request, later ones collect the body, and the last
 * builds an Exchange whose route() picks the answer; on_completed frees the Request. Short answers
 * are built whole, long ones are pulled from a BodySource while the connection takes them. Each
 * connection has its own thread, so a follower may block in its source, and stop() must set the
 * flag and wake the pools before it waits for those threads.
 */
#include "serve_http.h"

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "failure.h"
#include "json_out.h"
#include "serve.h"
#include "serve_bodies.h"
#include "serve_pools.h"
#include "serve_query.h"
#include "text.h"
#include "time_query.h"

namespace qrl::cli {
namespace {

// The parameters of one query, together.
constexpr size_t kMaxQueryBytes = 16u << 10;
constexpr const char* kJson = "application/json";
constexpr const char* kJsonLines = "application/x-ndjson";

// What lives as long as one request.
struct Request {
  std::string method;
  std::string url;
  std::string body;
  // Stays set once the body has passed the limit, so later pieces are not kept and append()
  // answers 413.
  bool too_large = false;
  // 0 until an answer is queued; the log then shows a dash.
  unsigned status = 0;
};

std::string error_body(int32_t code, const std::string& message) {
  return std::string("{\"error\":{\"kind\":\"") + kind_name(code) +
         "\",\"message\":" + json_string(message) + "}}";
}

std::vector<std::string> split_path(const std::string& url) {
  std::vector<std::string> parts;
  // Starts behind the leading slash. /pools/orders gives pools and orders; a trailing slash adds
  // an empty part, so /pools/ has two parts and is not taken for the list of pools.
  size_t pos = 1;
  while (pos <= url.size()) {
    size_t slash = url.find('/', pos);
    if (slash == std::string::npos) slash = url.size();
    parts.push_back(url.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

bool same_token(const std::string& given, const std::string& wanted) {
  // Digests of equal length, compared in constant time: neither the token's bytes nor its
  // length can be learnt from the time an answer takes.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(wanted.data()), wanted.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string label_value(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out;
}

// The pool's consumers, none when it has no consumers file (or it cannot be read).
std::vector<struct qrln_consumer_info> consumers_of(qrln_pool* pool) {
  struct qrln_consumer_info* infos = nullptr;
  size_t count = 0;
  std::vector<struct qrln_consumer_info> out;
  if (qrln_consumer_list(pool, &infos, &count, nullptr) == 0 && infos != nullptr) {
    out.assign(infos, infos + count);
    qrln_consumer_info_list_free(infos);
  }
  return out;
}

std::string info_json(const std::string& name, const struct qrln_pool_info& i,
                      const std::vector<struct qrln_consumer_info>& consumers = {}) {
  JsonDoc doc;
  JsonObject info = doc.object();
  info.u64("file_size", i.file_size)
      .u64("index_offset", i.index_offset)
      .u64("index_size_bytes", i.index_size_bytes)
      .u64("index_capacity", i.index_capacity)
      .u64("ring_offset", i.ring_offset)
      .u64("ring_size", i.ring_size)
      .u64("oldest_seq", i.oldest_seq)
      .u64("newest_seq", i.newest_seq)
      .u64("message_count", i.message_count)
      .u64("bytes_used", i.used_bytes)
      .u64("bytes_free", i.free_bytes)
      .u64("utilization_bp", i.utilization_bp)
      .u64("oldest_timestamp_ns", i.oldest_timestamp_ns)
      .u64("newest_timestamp_ns", i.newest_timestamp_ns);
  JsonObject root = doc.object();
  root.str("name", name).obj("info", info);
  // The key is left out when there are no consumers; list_pools() passes none, so its entries lack
  // it.
  if (!consumers.empty()) {
    yyjson_mut_val* list = doc.array();
    for (const struct qrln_consumer_info& c : consumers) {
      JsonObject o = doc.object();
      o.str("name", c.name)
          .u64("lag", c.lag)
          .u64("pending", c.pending)
          .u64("ack_floor", c.ack_floor)
          .u64("delivered", c.delivered)
          .u64("acked", c.acked)
          .u64("redelivered", c.redelivered)
          .u64("lost", c.lost)
          .u64("terminated", c.terminated);
      yyjson_mut_arr_append(list, o.raw());
    }
    root.val("consumers", list);
  }
  return doc.text(root);
}

// The offset argument is ignored: a source hands its text out once, in order, and keeps its own
// position.
ssize_t read_source(void* cls, uint64_t, char* buf, size_t max) {
  return static_cast<BodySource*>(cls)->fill(buf, max);
}

// Called by the library when the last reference to the response goes, which also ends the source's
// hold on the pool.
void free_source(void* cls) { delete static_cast<BodySource*>(cls); }

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // Repeated keys are kept in the order given, which tag relies on. A key without a value, as in
  // ?tag, arrives with a null value and becomes empty text.
  static_cast<QueryArgs*>(cls)->emplace_back(key != nullptr ? key : "",
                                             value != nullptr ? value : "");
  return MHD_YES;
}

// One request being answered.
class Exchange {
 public:
  Exchange(HttpServer& server, MHD_Connection* c, Request& r) : s_(server), c_(c), r_(r) {}

  // Turns what route() throws into a JSON error answer. This covers only what happens before the
  // answer is queued; a failure in the middle of a streamed body is handled by BodySource::fill(),
  // when the status has already been chosen.
  MHD_Result answer() {
    try {
      return route();
    } catch (const HttpFailure& f) {
      return fail(f.status, f.code, f.message);
    } catch (const Failure& f) {
      return fail(http_status_for(f.code()), f.code(), f.message());
    } catch (const std::exception& e) {
      return fail(500, QRLN_ERR_INTERNAL, e.what());
    }
  }

  // What may be refused before a body is read.
  std::optional<MHD_Result> refuse_early() {
    if (auto refused = check_token()) return refused;
    const std::vector<std::string> p = split_path(r_.url);
    const bool appends = p.size() == 3 && p[0] == "pools" && p[2] == "messages";
    if (appends && !s_.config().allow_append)
      return fail(403, QRLN_ERR_PERMISSION,
                  "appending is not allowed: start the server with --allow-append");
    const char* length = MHD_lookup_connection_value(c_, MHD_HEADER_KIND, "Content-Length");
    // A body sent in chunks has no Content-Length; on_request() counts its bytes as they arrive.
    if (length != nullptr) {
      std::optional<uint64_t> n = parse_u64(length);
      if (n && *n > s_.config().max_body) return too_large();
    }
    return std::nullopt;
  }

  MHD_Result too_large() {
    return fail(413, QRLN_ERR_USAGE,
                "request body too large: at most " + std::to_string(s_.config().max_body) +
                    " bytes");
  }

 private:
  // The order decides who is refused how. Preflight and page come before the token check here,
  // because a browser sends no bearer token of its own accord with either, and a GET for an
  // unknown path is 404 with or without a token. Pools are looked up only after the token and the
  // query size have passed.
  MHD_Result route() {
    const std::string& m = r_.method;
    if (m == "OPTIONS" && s_.config().cors) return preflight();
    if (const PageFile* page = page_file(r_.url)) {
      if (m != "GET" && m != "HEAD") return wrong_method("GET, HEAD");
      return send_page(*page);
    }
    const std::vector<std::string> p = split_path(r_.url);
    const bool known = (p.size() == 1 && (p[0] == "pools" || p[0] == "metrics")) ||
                       (p.size() >= 2 && p.size() <= 4 && p[0] == "pools");
    if (!known) return fail(404, QRLN_ERR_NOT_FOUND, "no such resource");
    if (auto refused = check_token()) return *refused;
    QueryArgs args;
    MHD_get_connection_values(c_, MHD_GET_ARGUMENT_KIND, collect_arg, &args);
    size_t query_bytes = 0;
    // The 2 stands for the = and & of each pair: tag=a&tag=b counts as 3+1+2 twice, 12 in all. The
    // lengths are those after decoding.
    for (const auto& [k, v] : args) query_bytes += k.size() + v.size() + 2;
    if (query_bytes > kMaxQueryBytes)
      return fail(414, QRLN_ERR_USAGE,
                  "query too long: at most " + std::to_string(kMaxQueryBytes) + " bytes");

    if (p.size() == 1) {
      if (m != "GET") return wrong_method("GET");
      if (!args.empty()) return fail(400, QRLN_ERR_USAGE, "this resource takes no query");
      return p[0] == "pools" ? list_pools() : metrics();
    }
    // get() can throw HttpFailure, which answer() reports with its own status. The shared pointer
    // is passed on to the streamed sources, which outlive this call.
    std::shared_ptr<ServedPool> pool = s_.pools().get(p[1]);
    if (p.size() == 2) {
      if (m != "GET") return wrong_method("GET");
      return send(200, info_json(pool->name(), pool->info(), consumers_of(pool->handle())), kJson);
    }
    if (p[2] == "messages" && p.size() == 3) {
      if (m == "POST") return append(*pool, args);
      if (m != "GET") return wrong_method("GET, POST");
      // Query and source are made before the response, so a bad query still gets a proper error
      // status.
      return send_source(make_listing(pool, parse_query(args, false, wall_clock_ns())),
                         kJsonLines);
    }
    if (p[2] == "messages" && p.size() == 4) {
      if (m != "GET") return wrong_method("GET");
      std::optional<uint64_t> seq = parse_u64(p[3]);
      if (!seq) return fail(400, QRLN_ERR_USAGE, "invalid sequence number \"" + p[3] + "\"");
      qrln_buf buf{};
      qrln_error* err = nullptr;
      if (qrln_pool_get_json(pool->handle(), *seq, &buf, &err) != 0) throw_library_error(err);
      std::string text(reinterpret_cast<char*>(buf.data), buf.len);
      qrln_buf_free(&buf);
      return send(200, std::move(text), kJson);
    }
    if (p[2] == "follow" && p.size() == 3) {
      if (m != "GET") return wrong_method("GET");
      return follow(pool, args);
    }
    return fail(404, QRLN_ERR_NOT_FOUND, "no such resource");
  }

  static const PageFile* page_file(const std::string& url) {
    // The table is searched for exact names, so no request path reaches the file system.
    const std::string path = url == "/" ? "/index.html" : url;
    for (const PageFile* f = kPageFiles; f->path != nullptr; ++f) {
      if (path == f->path) return f;
    }
    return nullptr;
  }

  std::optional<MHD_Result> check_token() {
    if (!s_.config().token) return std::nullopt;
    const char* header = MHD_lookup_connection_value(c_, MHD_HEADER_KIND, "Authorization");
    const std::string_view prefix = "Bearer ";
    // The scheme is matched exactly, with its capital B and one space; all that follows the prefix
    // is taken as the token.
    if (header == nullptr || std::strncmp(header, prefix.data(), prefix.size()) != 0)
      return fail(401, QRLN_ERR_PERMISSION, "a bearer token is needed (Authorization: Bearer ...)");
    if (!same_token(header + prefix.size(), *s_.config().token))
      return fail(401, QRLN_ERR_PERMISSION, "the bearer token is not the server's");
    return std::nullopt;
  }

  MHD_Result list_pools() {
    std::string body = "{\"pools\":[";
    bool first = true;
    for (const std::string& name : s_.pools().names()) {
      if (!first) body += ',';
      first = false;
      // A pool that cannot be opened gets an error entry of its own, and the list goes on.
      try {
        std::shared_ptr<ServedPool> pool = s_.pools().get(name);
        body += info_json(name, pool->info());
      } catch (const HttpFailure& f) {
        // Dropping the opening brace of {"error":{...}} joins it to the name:
        // {"name":"orders","error":{...}}.
        body += "{\"name\":" + json_string(name) + "," + error_body(f.code, f.message).substr(1);
      }
    }
    body += "]}";
    return send(200, std::move(body), kJson);
  }

  MHD_Result metrics() {
    struct Row {
      std::string label;
      struct qrln_pool_info info;
      uint64_t seen;
      std::vector<struct qrln_consumer_info> consumers;
    };
    // The pools are read once, before the metrics are written, so the families below agree with
    // each other on the numbers.
    std::vector<Row> rows;
    std::string up;
    for (const std::string& name : s_.pools().names()) {
      const std::string label = "{pool=\"" + label_value(name) + "\"}";
      try {
        std::shared_ptr<ServedPool> pool = s_.pools().get(name);
        struct qrln_pool_info i = pool->info();
        // min() keeps the unsigned difference from wrapping: with 100 at first sight, a newest of
        // 130 gives 30, and a newest of 20 gives 0.
        rows.push_back({label, i, i.newest_seq - std::min(i.newest_seq, pool->first_newest()),
                        consumers_of(pool->handle())});
        up += "quorlane_pool_up" + label + " 1\n";
      } catch (const HttpFailure&) {
        // Such a pool has no row, so this sample is the only one it shows.
        up += "quorlane_pool_up" + label + " 0\n";
      }
    }
    std::string out =
        "# HELP quorlane_pool_up Whether the pool could be opened.\n"
        "# TYPE quorlane_pool_up gauge\n" + up;
    const auto family = [&](const char* name, const char* type, const char* help,
                            auto value) {
      // The text format wants the samples of a metric together under one header, hence one pass
      // over the pools per metric instead of one block per pool.
      out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
      for (const Row& r : rows) out += name + r.label + " " + value(r) + "\n";
    };
    const auto u = [](uint64_t v) { return std::to_string(v); };
    family("quorlane_pool_messages", "gauge", "Messages held in the pool.",
           [&](const Row& r) { return u(r.info.message_count); });
    family("quorlane_pool_oldest_seq", "gauge", "Number of the oldest message held (0: none).",
           [&](const Row& r) { return u(r.info.oldest_seq); });
    family("quorlane_pool_newest_seq", "gauge", "Number of the newest message (0: none).",
           [&](const Row& r) { return u(r.info.newest_seq); });
    family("quorlane_pool_used_bytes", "gauge", "Bytes of the ring in use.",
           [&](const Row& r) { return u(r.info.used_bytes); });
    family("quorlane_pool_free_bytes", "gauge", "Bytes of the ring free.",
           [&](const Row& r) { return u(r.info.free_bytes); });
    family("quorlane_pool_ring_utilization", "gauge", "Share of the ring in use, 0 to 1.",
           [&](const Row& r) {
             char text[32];
             // utilization_bp counts ten-thousandths: 2537 is printed as 0.2537.
             std::snprintf(text, sizeof text, "%.4f", r.info.utilization_bp / 10000.0);
             return std::string(text);
           });
    family("quorlane_pool_appends_seen_total", "counter",
           "Messages appended since the server first opened the pool.",
           [&](const Row& r) { return u(r.seen); });
    const auto consumer_family = [&](const char* name, const char* help, auto value) {
      out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
      for (const Row& r : rows) {
        for (const struct qrln_consumer_info& c : r.consumers) {
          // The pool's label ends in a brace; cutting it off makes room for a second label:
          // {pool="orders"} becomes {pool="orders",consumer="billing"}.
          out += name + r.label.substr(0, r.label.size() - 1) + ",consumer=\"" +
                 label_value(c.name) + "\"} " +
                 u(value(c)) + "\n";
        }
      }
    };
    consumer_family("quorlane_consumer_lag", "Numbers from the consumer's ack floor to the newest.",
                    [](const struct qrln_consumer_info& c) { return c.lag; });
    consumer_family("quorlane_consumer_pending", "Messages delivered, not yet acknowledged.",
                    [](const struct qrln_consumer_info& c) { return c.pending; });
    return send(200, std::move(out), "text/plain; version=0.0.4; charset=utf-8");
  }

  // Works in two passes. The first finds and checks the values in the body, so one bad message
  // refuses the request before anything is stored; the second appends them one by one. A failure
  // in the second leaves the earlier messages in the pool, and the error says how many.
  MHD_Result append(ServedPool& pool, const QueryArgs& args) {
    if (!s_.config().allow_append)
      return fail(403, QRLN_ERR_PERMISSION,
                  "appending is not allowed: start the server with --allow-append");
    if (r_.too_large) return too_large();
    std::vector<std::string> tags;
    // tag is the only parameter taken; it may be repeated, and the tags go with every message of
    // the body.
    for (const auto& [k, v] : args) {
      if (k != "tag") return fail(400, QRLN_ERR_USAGE, "unknown query parameter \"" + k + "\"");
      tags.push_back(v);
    }
    std::vector<const char*> tag_ptrs;
    // The pointers lead into tags, which must not change until the last append.
    for (const std::string& t : tags) tag_ptrs.push_back(t.c_str());
    // One JSON value after another: a single object (over several lines or not) or JSON lines.
    const std::string& body = r_.body;
    std::vector<std::pair<size_t, size_t>> values;
    size_t pos = 0;
    for (;;) {
      while (pos < body.size() && std::strchr(" \t\r\n", body[pos]) != nullptr) ++pos;
      if (pos == body.size()) break;
      yyjson_read_err rerr;
      // STOP_WHEN_DONE ends the parse after one value instead of failing on what follows it. The
      // cast only suits the signature: without the in-situ flag yyjson does not write to the
      // input.
      yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(body.data() + pos), body.size() - pos,
                                         YYJSON_READ_STOP_WHEN_DONE, nullptr, &rerr);
      // Positions are given from 1 and for the whole body: an error at offset 3 of a value that
      // starts at 8 is byte 12.
      if (doc == nullptr)
        return fail(400, QRLN_ERR_USAGE,
                    "message " + std::to_string(values.size() + 1) + ": invalid json at byte " +
                        std::to_string(pos + rerr.pos + 1) + " (" + rerr.msg + ")");
      const bool object = yyjson_is_obj(yyjson_doc_get_root(doc));
      const size_t used = yyjson_doc_get_read_size(doc);
      yyjson_doc_free(doc);
      if (!object)
        return fail(400, QRLN_ERR_USAGE,
                    "message " + std::to_string(values.size() + 1) + ": not a JSON object");
      // Only places are kept, so the library gets the client's own bytes. {"a":1}, a newline and
      // {"b":2} give (0, 7) and (8, 7).
      values.emplace_back(pos, used);
      pos += used;
    }
    if (values.empty()) return fail(400, QRLN_ERR_USAGE, "no message in the body");
    std::string out = "{\"seqs\":[";
    for (size_t i = 0; i < values.size(); ++i) {
      uint64_t seq = 0;
      qrln_error* err = nullptr;
      if (qrln_pool_append_json_seq(pool.handle(),
                                    reinterpret_cast<const uint8_t*>(body.data() + values[i].first),
                                    values[i].second, tag_ptrs.data(), tag_ptrs.size(),
                                    QRLN_DURABILITY_FAST, &seq, nullptr, &err) != 0) {
        // The earlier ones are stored; say so.
        const int32_t code = err != nullptr ? err->code : QRLN_ERR_INTERNAL;
        // err owns its message, so the text is copied before err is freed.
        std::string msg = err != nullptr && err->message != nullptr ? err->message : "";
        qrln_error_free(err);
        return fail(http_status_for(code), code,
                    "message " + std::to_string(i + 1) + ": " + msg +
                        (i > 0 ? " (the " + std::to_string(i) + " before it were appended)" : ""));
      }
      if (i > 0) out += ',';
      out += std::to_string(seq);
    }
    out += "]}";
    return send(201, std::move(out), kJson);
  }

  MHD_Result follow(const std::shared_ptr<ServedPool>& pool, const QueryArgs& args) {
    MessageQuery q = parse_query(args, true, wall_clock_ns());
    uint64_t first = first_seq(pool->handle(), q);
    // A browser that reconnects names the last event it saw: go on right after it.
    if (const char* last = MHD_lookup_connection_value(c_, MHD_HEADER_KIND, "Last-Event-ID")) {
      std::optional<uint64_t> id = parse_u64(last);
      if (!id) return fail(400, QRLN_ERR_USAGE, "invalid Last-Event-ID");
      // This replaces the start the query asked for, or a reconnect would replay it: after id 41
      // the stream goes on at 42.
      first = *id + 1;
    }
    return send_source(make_events(pool, std::move(q), first, s_.stopping()),
                       "text/event-stream");
  }

  MHD_Result preflight() {
    MHD_Response* resp = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    decorate(resp, nullptr);
    MHD_add_response_header(resp, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    MHD_add_response_header(resp, "Access-Control-Allow-Headers",
                            "Authorization, Content-Type, Last-Event-ID");
    MHD_add_response_header(resp, "Access-Control-Max-Age", "600");
    return queue(204, resp);
  }

  MHD_Result wrong_method(const char* allowed) {
    MHD_Response* resp = text_response(error_body(QRLN_ERR_USAGE, "method not allowed"), kJson);
    MHD_add_response_header(resp, "Allow", allowed);
    return queue(405, resp);
  }

  MHD_Result fail(unsigned status, int32_t code, const std::string& message) {
    MHD_Response* resp = text_response(error_body(code, message), kJson);
    // HTTP requires this header with a 401.
    if (status == 401) MHD_add_response_header(resp, "WWW-Authenticate", "Bearer realm=\"quorlane\"");
    return queue(status, resp);
  }

  MHD_Result send(unsigned status, std::string body, const char* type) {
    return queue(status, text_response(body, type));
  }

  MHD_Result send_page(const PageFile& f) {
    // The page's bytes live as long as the program, so the library can use them in place without a
    // copy.
    MHD_Response* resp = MHD_create_response_from_buffer(
        f.size, const_cast<unsigned char*>(f.data), MHD_RESPMEM_PERSISTENT);
    decorate(resp, f.content_type);
    // The page loads nothing from elsewhere.
    MHD_add_response_header(resp, "Content-Security-Policy",
                            "default-src 'self'; frame-ancestors 'none'");
    return queue(200, resp);
  }

  MHD_Result send_source(std::unique_ptr<BodySource> source, const char* type) {
    MHD_Response* resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 << 10,
                                                           read_source, source.get(), free_source);
    // No response took the source over, so the unique_ptr still deletes it. MHD_NO makes the
    // library close the connection.
    if (resp == nullptr) return MHD_NO;
    // From here on free_source() deletes the source; keeping it in the unique_ptr too would delete
    // it twice.
    source.release();
    decorate(resp, type);
    return queue(200, resp);
  }

  MHD_Response* text_response(const std::string& body, const char* type) {
    // The caller's string may be gone before the bytes are sent, so the library takes a copy.
    MHD_Response* resp = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    decorate(resp, type);
    return resp;
  }

  void decorate(MHD_Response* resp, const char* type) {
    if (type != nullptr) MHD_add_response_header(resp, "Content-Type", type);
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Cache-Control", "no-store");
    if (s_.config().cors) {
      MHD_add_response_header(resp, "Access-Control-Allow-Origin", s_.config().cors->c_str());
      MHD_add_response_header(resp, "Vary", "Origin");
    }
  }

  MHD_Result queue(unsigned status, MHD_Response* resp) {
    if (resp == nullptr) return MHD_NO;
    r_.status = status;
    MHD_Result rc = MHD_queue_response(c_, status, resp);
    // Gives up this method's reference only; a queued response stays alive until the connection is
    // done with it.
    MHD_destroy_response(resp);
    return rc;
  }

  HttpServer& s_;
  MHD_Connection* c_;
  Request& r_;
};

// *state is null on the first call, which comes with the headers alone; it then holds the Request
// until on_completed() deletes it. Pieces of the body follow, and a last call with no upload data
// means that the request is complete.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char* upload, size_t* upload_size, void** state) {
  HttpServer& server = *static_cast<HttpServer*>(cls);
  auto* r = static_cast<Request*>(*state);
  if (r == nullptr) {
    r = new Request;
    r->method = method;
    r->url = url;
    *state = r;
    if (r->method == "POST") {
      Exchange x(server, c, *r);
      if (std::optional<MHD_Result> refused = x.refuse_early()) return *refused;
    }
    // An answer queued before the request is read through would close the connection.
    return MHD_YES;
  }
  if (*upload_size != 0) {
    // Tested before appending, so the stored body does not exceed max_body. Clearing the body sets
    // its size back to 0, and the flag then keeps a later small piece from being stored as if it
    // were the start.
    if (r->body.size() + *upload_size > server.config().max_body) {
      r->too_large = true;
      r->body.clear();
    } else if (!r->too_large) {
      r->body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  return Exchange(server, c, *r).answer();
}

void on_completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  auto* r = static_cast<Request*>(*state);
  if (r == nullptr) return;
  HttpServer& server = *static_cast<HttpServer*>(cls);
  // Logged at the end of the request, so a follower shows up when it leaves and not when it comes.
  if (server.config().verbose)
    server.log(r->method + " " + r->url + " " + (r->status ? std::to_string(r->status) : "-"));
  delete r;
  *state = nullptr;
}

}  // namespace

HttpServer::HttpServer(ServedPools& pools, ServerConfig config)
    : pools_(pools), config_(std::move(config)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::start(const sockaddr* addr) {
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
  if (addr->sa_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The port argument is 0 because the address carries the port. The 15-second keep-alive of the
  // event streams stays well inside the 120-second idle timeout. With 4096 connections the 512 KiB
  // stacks reserve up to 2 GiB of address space.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR, addr,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
      // Bounds the request line and headers, and what one connection holds for its answer.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64u << 10),
      MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_CONNECTION_TIMEOUT, 120u,
      MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(512u << 10), MHD_OPTION_END);
  if (daemon_ == nullptr)
    throw Failure(QRLN_ERR_IO, std::string("cannot listen: ") + std::strerror(errno));
  // Asks for the port really bound, which matters when the address said 0; start() returns 0 if
  // the library cannot tell.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

void HttpServer::stop() {
  if (daemon_ == nullptr) return;
  // The order matters: a follower woken before the flag is set would go back to waiting, and
  // MHD_stop_daemon() waits for the connection threads, so it comes last. A second call finds
  // daemon_ null and returns, which lets the destructor call stop() after run() has done so.
  stopping_.store(true);
  pools_.wake_all();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::log(const std::string& line) {
  // One lock shared by the connection threads keeps their lines from mixing.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stderr, "quorlane: serve: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace qrl::cli
