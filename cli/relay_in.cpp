// relay --from: an ordered consumer reads a JetStream stream and the relay appends each
// message's data and tags to a pool (new numbers and times, as import does).
//
// The pool is its own checkpoint: every appended message carries the tag nats:STREAM:SEQ,
// its stream sequence, in the same append as its data. On start the relay walks back from the
// pool's newest message to the last one with such a tag and reads the stream from the next
// sequence. A crash of the relay or of a server therefore neither loses nor repeats a
// message, and nothing can be appended out of stream order: the ordered consumer hands out
// the stream in sequence and starts over, from the message after the last it handed out,
// whenever it misses one. Nothing is acknowledged; the stream's own limits trim it.
#include <openssl/evp.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lock_wait_notice.h"
#include "pool_files.h"
#include "nats_link.h"
#include "quorlane.hpp"
#include "relay.h"
#include "relay_note.h"
#include "text.h"

namespace qrl::cli {

using namespace ::quorlane;

namespace {

constexpr int64_t kNextWaitMs = 500;  // bounds the stop latency
constexpr size_t kMaxDepth = 127;     // the deepest nesting the library's reader takes

using JsonDoc = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

// A stream message that cannot become a pool message, and why.
struct BadMessage {
  std::string cause;
};

std::string write_json(yyjson_val* value) {
  size_t len = 0;
  char* text = yyjson_val_write(value, 0, &len);
  if (text == nullptr) throw BadMessage{"its data cannot be written as JSON"};
  std::string out(text, len);
  free(text);
  return out;
}

void read_tags(yyjson_val* list, std::vector<std::string>& tags, const char* where) {
  if (!yyjson_is_arr(list)) throw BadMessage{std::string(where) + " is not a JSON array of strings"};
  size_t i, n;
  yyjson_val* t;
  yyjson_arr_foreach(list, i, n, t) {
    if (!yyjson_is_str(t)) throw BadMessage{std::string(where) + " is not a JSON array of strings"};
    tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
  }
}

// Why the library's reader would refuse a value yyjson read, if it would: nesting past its limit
// or a number no double holds. Said here because the library only says "invalid json".
std::optional<std::string> beyond_limits(yyjson_val* v, size_t depth = 1) {
  if (yyjson_is_raw(v)) {
    const char* text = yyjson_get_raw(v);
    if (std::strpbrk(text, ".eE") != nullptr && !std::isfinite(std::strtod(text, nullptr)))
      return "the number " + std::string(text) + " is out of range";
    return std::nullopt;
  }
  if (!yyjson_is_ctn(v)) return std::nullopt;
  if (depth > kMaxDepth) return "it is nested deeper than " + std::to_string(kMaxDepth) + " levels";
  yyjson_val* child;
  yyjson_val* key;
  size_t i, n;
  if (yyjson_is_arr(v)) {
    yyjson_arr_foreach(v, i, n, child) {
      if (auto why = beyond_limits(child, depth + 1)) return why;
    }
  } else {
    yyjson_obj_foreach(v, i, n, key, child) {
      if (auto why = beyond_limits(child, depth + 1)) return why;
    }
  }
  return std::nullopt;
}

// A stream message back to data and tags: the message text a relay --to publishes, or, from
// any other publisher, a JSON object as the data and the tags of Quorlane-Tags if present.
void read_stream_message(natsMsg* msg, std::string& data, std::vector<std::string>& tags) {
  const char* bytes = natsMsg_GetData(msg);
  const size_t len = static_cast<size_t>(natsMsg_GetDataLength(msg));
  if (len == 0) throw BadMessage{"the message is empty"};
  // Numbers stay as written, so that the data arrives exactly as it left.
  yyjson_read_err err{};
  JsonDoc doc(yyjson_read_opts(const_cast<char*>(bytes), len, YYJSON_READ_NUMBER_AS_RAW, nullptr, &err),
              yyjson_doc_free);
  if (!doc)
    throw BadMessage{"invalid json at byte " + std::to_string(err.pos) + " (" + err.msg + ")"};
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) throw BadMessage{"the message is not a JSON object"};
  if (std::optional<std::string> why = beyond_limits(root)) throw BadMessage{*why};
  yyjson_val* inner = yyjson_obj_get(root, "data");
  yyjson_val* meta = yyjson_obj_get(root, "meta");
  tags.clear();
  if (yyjson_is_obj(inner) && yyjson_is_obj(meta)) {
    read_tags(yyjson_obj_get(meta, "tags"), tags, "meta.tags");
    data = write_json(inner);
    return;
  }
  data = write_json(root);
  if (std::optional<std::string> header_tags = header(msg, "Quorlane-Tags")) {
    JsonDoc tdoc(yyjson_read(header_tags->data(), header_tags->size(), 0), yyjson_doc_free);
    read_tags(tdoc ? yyjson_doc_get_root(tdoc.get()) : nullptr, tags, "its Quorlane-Tags header");
  }
}

struct Meta {
  uint64_t stream_seq = 0;
  uint64_t pending = 0;
};

// A body set aside as the data of a message: {"raw": TEXT}, or {"raw_base64": ...} for bytes
// that are not UTF-8.
std::string raw_data(const char* bytes, size_t len) {
  std::unique_ptr<yyjson_mut_doc, void (*)(yyjson_mut_doc*)> doc(yyjson_mut_doc_new(nullptr),
                                                                  yyjson_mut_doc_free);
  yyjson_mut_val* root = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_obj_add_strncpy(doc.get(), root, "raw", bytes != nullptr ? bytes : "", len);
  size_t out_len = 0;
  char* text = yyjson_mut_write(doc.get(), 0, &out_len);
  if (text != nullptr) {
    std::string out(text, out_len);
    free(text);
    return out;
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "{\"raw_base64\":\"" + b64 + "\"}";
}

Meta meta_of(natsMsg* msg) {
  jsMsgMetaData* md = nullptr;
  Meta m;
  if (natsMsg_GetMetaData(&md, msg) == NATS_OK) {
    m.stream_seq = md->Sequence.Stream;
    m.pending = md->NumPending;
    jsMsgMetaData_Destroy(md);
  }
  return m;
}

class InRelay {
 public:
  InRelay(const Globals& g, const RelayOptions& o)
      : o_(o),
        path_(resolve_pool_path(g.dir, o.pool)),
        client_(g.dir ? Client(*g.dir) : Client()),
        pool_(client_.open_pool(o.pool)),
        notice_(path_),
        tag_prefix_("nats:" + o.stream + ":"),
        set_aside_note_(path_ + ".relay", o.stream, kSetAsideSource) {
    if (o.invalid_to) invalid_.emplace(client_.open_pool(*o.invalid_to));
  }

  ~InRelay() {
    // Unsubscribing deletes the consumer on the server rather than leaving it to expire.
    if (sub_ != nullptr) natsSubscription_Unsubscribe(sub_);
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
  }

  int run() {
    // A bad message that was the stream's last is in the pool for bad ones, or in the note.
    last_ = std::max(last_in(pool_), invalid_ ? last_in(*invalid_) : 0);
    link_ = std::make_unique<NatsLink>(*o_.from, nullptr, !o_.once);
    std::optional<StreamState> state;
    if (!with_retries(o_.once, "stream " + o_.stream,
                      [&] { state = stream_state(link_->js(), o_.stream); }))
      return report();
    if (!state) throw Failure(QRLN_ERR_NOT_FOUND, "stream " + o_.stream + " not found");
    created_ns_ = state->created_ns;
    // The note holds for this stream as it was made, and for this pool file: one made again
    // holds fewer messages than the note saw.
    if (std::optional<StateNote> note = set_aside_note_.read();
        note && note->created_ns == created_ns_ && note->stream_seq <= state->last_seq &&
        pool_.info().newest_seq.value_or(0) >= note->pool_seq) {
      last_ = std::max(last_, note->stream_seq);
    }
    if (last_ > 0 && state->first_seq > last_ + 1 && state->first_seq <= state->last_seq) {
      std::fprintf(stderr,
                   "quorlane: stream %s no longer holds messages %llu to %llu (its limits "
                   "dropped them); continuing at %llu\n",
                   o_.stream.c_str(), static_cast<unsigned long long>(last_ + 1),
                   static_cast<unsigned long long>(state->first_seq - 1),
                   static_cast<unsigned long long>(state->first_seq));
    }
    if (!with_retries(o_.once, "stream " + o_.stream, [&] { subscribe(*state); }))
      return report();
    progress_.emplace("relay");
    std::string data;
    std::vector<std::string> tags;
    while (!stop_requested()) {
      natsMsg* msg = nullptr;
      natsStatus s = natsSubscription_NextMsg(&msg, sub_, kNextWaitMs);
      if (s != NATS_OK) {
        if (s != NATS_TIMEOUT) pause_unless_stopped(std::chrono::milliseconds(100));
        if (o_.once && caught_up()) break;
        continue;
      }
      std::unique_ptr<natsMsg, void (*)(natsMsg*)> owned(msg, natsMsg_Destroy);
      const Meta meta = meta_of(msg);
      // Heartbeats and flow control never reach here; a message without metadata is not the
      // stream's.
      if (meta.stream_seq <= last_) continue;
      take(msg, meta, data, tags);
      if (o_.once && meta.pending == 0) break;
    }
    return report();
  }

 private:
  // The stream sequence of the pool's newest message that came from this stream, 0 for none.
  // Walks back from the newest message: a cheap look for the tag's text in the stored bytes,
  // and a full read only where it occurs.
  uint64_t last_in(const Pool& pool) {
    ::quorlane::PoolInfo info = pool.info();
    if (!info.newest_seq) return 0;
    const uint64_t oldest = info.oldest_seq.value_or(1);
    for (uint64_t seq = *info.newest_seq; seq >= oldest && seq > 0; --seq) {
      std::optional<uint64_t> found;
      try {
        Lite3Frame frame = pool.get_lite3(seq);
        const auto* at = frame.payload.data();
        if (memmem(at, frame.payload.size(), tag_prefix_.data(), tag_prefix_.size()) == nullptr)
          continue;
        for (const std::string& tag : pool.get(seq).tags) {
          if (tag.compare(0, tag_prefix_.size(), tag_prefix_) == 0)
            found = parse_u64(tag.substr(tag_prefix_.size()));
          if (found) break;
        }
      } catch (const Error& e) {
        if (e.code() == ErrorCode::NotFound) break;  // evicted meanwhile: the rest is older
        throw;
      }
      if (found) return *found;
    }
    return 0;
  }

  void subscribe(const StreamState& state) {
    std::string filter;
    if (o_.subject) {
      filter = *o_.subject;
    } else if (state.subjects.size() == 1) {
      filter = state.subjects.front();
    } else {
      throw Failure::usage("stream " + o_.stream +
                           " takes several subjects: choose one with --subject");
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = o_.stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = last_ + 1;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_SubscribeSync(&sub_, link_->js(), filter.c_str(), nullptr, &so, &code);
    if (s != NATS_OK) throw_nats("cannot consume stream " + o_.stream, s, code);
    // The consumer is the relay's only reader: let it run ahead of the appends.
    natsSubscription_SetPendingLimits(sub_, 1 << 20, 256 << 20);
  }

  void take(natsMsg* msg, const Meta& meta, std::string& data, std::vector<std::string>& tags) {
    const std::string where = "stream " + o_.stream + " message " + std::to_string(meta.stream_seq);
    try {
      read_stream_message(msg, data, tags);
      tags.push_back(tag_prefix_ + std::to_string(meta.stream_seq));
      with_lock_notice(notice_, [&] { return pool_.append_json(data, tags); });
    } catch (const BadMessage& bad) {
      set_aside(msg, where, bad.cause, meta.stream_seq);
      return;
    } catch (const Error& e) {
      // The library refuses data it cannot store (too deep, numbers out of range, too large).
      if (e.code() != ErrorCode::Usage) throw;
      set_aside(msg, where, e.what(), meta.stream_seq);
      return;
    }
    last_ = meta.stream_seq;
    ++count_;
    progress_->advance(meta.stream_seq, meta.pending);
  }

  void set_aside(natsMsg* msg, const std::string& where, const std::string& cause,
                 uint64_t stream_seq) {
    if (o_.strict)
      throw Failure(QRLN_ERR_USAGE, where + ": " + cause + " (--strict: stopped before it)");
    std::string into;
    if (invalid_) {
      const uint64_t seq = invalid_->append_seq(
          raw_data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
          {"invalid", tag_prefix_ + std::to_string(stream_seq)});
      into = " in " + *o_.invalid_to + " as message " + std::to_string(seq);
    }
    std::fprintf(stderr, "quorlane: %s: %s; set aside%s\n", where.c_str(), cause.c_str(),
                 into.c_str());
    std::fflush(stderr);
    ++set_aside_;
    last_ = stream_seq;
    // The pool keeps no trace of it: without the note a restart would meet it again.
    if (!invalid_) {
      set_aside_note_.write(StateNote{pool_.info().newest_seq.value_or(0), stream_seq, created_ns_});
    }
  }

  // Nothing left to hand out after the last message (for --once).
  bool caught_up() {
    jsConsumerInfo* ci = nullptr;
    if (natsSubscription_GetConsumerInfo(&ci, sub_, nullptr, nullptr) != NATS_OK) return false;
    const bool done = ci->NumPending == 0;
    jsConsumerInfo_Destroy(ci);
    return done;
  }

  int report() {
    progress_.reset();
    std::fprintf(stderr, "quorlane: relayed %llu messages, last %llu", static_cast<unsigned long long>(count_),
                 static_cast<unsigned long long>(last_));
    if (set_aside_ > 0) std::fprintf(stderr, ", %llu set aside", static_cast<unsigned long long>(set_aside_));
    std::fputc('\n', stderr);
    return kExitOk;
  }

  const RelayOptions& o_;
  std::string path_;
  Client client_;
  Pool pool_;
  LockWaitNotice notice_;  // another process holding the pool's lock for long is named
  std::optional<Pool> invalid_;
  std::string tag_prefix_;
  StateFile set_aside_note_;
  int64_t created_ns_ = 0;
  std::unique_ptr<NatsLink> link_;
  natsSubscription* sub_ = nullptr;
  std::optional<RelayProgress> progress_;
  uint64_t last_ = 0;  // the stream sequence of the last message taken
  uint64_t count_ = 0, set_aside_ = 0;
};

}  // namespace

int run_relay_in(const Globals& g, const RelayOptions& o) {
  InRelay relay(g, o);
  return relay.run();
}

}  // namespace qrl::cli
