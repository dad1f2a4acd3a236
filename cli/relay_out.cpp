// relay --to: follows a pool and publishes each message to a JetStream stream, exactly once
// and in pool order.
//
// Every message carries Nats-Msg-Id SOURCE:SEQ, so that the stream drops a repeat within its
// duplicate window, and Quorlane-Seq, from which a restart resumes: the last message on the
// relay's subject says how far the stream got. Publishes are asynchronous within a bounded
// window. Order and completeness rest on two rules. Each message but the first after a
// resynchronisation names its predecessor in Nats-Expected-Last-Msg-Id, so the stream refuses
// it unless the one before is its last message: a connection that breaks loses a run of
// messages, and the client library's resending of what it still had buffered cannot land
// behind that hole. And after the first publish that fails, is refused or goes unanswered,
// nothing more is sent until the relay has asked the stream where this source's messages end
// and starts again right after that. (Several sources writing one stream refuse each other's
// chains and slow each other down: give each pool a stream of its own.)
#include <yyjson.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "pool_files.h"
#include "nats_link.h"
#include "quorlane.hpp"
#include "relay.h"
#include "text.h"

namespace qrl::cli {

using namespace ::quorlane;

namespace {

constexpr size_t kWindow = 2048;            // publishes awaiting their acknowledgement
constexpr int64_t kAckWaitMs = 2000;        // then a publish counts as unanswered
constexpr auto kPoolPollLife = std::chrono::milliseconds(500);  // bounds the stop latency
constexpr int kMaxRefusals = 5;
constexpr jsErrCode kWrongLastMsgId = jsErrCode(10070);             // same message refused this often: give up

enum class Outcome : uint8_t { Pending, Stored, Refused, Unanswered };

// The fate of every message from the first one not yet stored. Acknowledgements arrive on the
// client library's thread; the relay's thread waits on them here.
class AckWindow {
 public:
  void reset(uint64_t next_seq) {
    std::lock_guard<std::mutex> lock(mu_);
    base_ = next_seq;
    outcomes_.clear();
    in_flight_ = 0;
    broken_ = false;
    refusal_.clear();
  }

  void sent(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu_);
    fill_to(seq);
    outcomes_.push_back(Outcome::Pending);
    ++in_flight_;
  }

  // Messages the pool dropped before they could be relayed: nothing to wait for.
  void skipped(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mu_);
    fill_to(first);
    for (uint64_t s = first; s <= last; ++s) outcomes_.push_back(Outcome::Stored);
    advance();
  }

  void resolve(uint64_t seq, Outcome outcome, const std::string& refusal = "") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (seq < base_ || seq - base_ >= outcomes_.size()) return;
      Outcome& slot = outcomes_[seq - base_];
      if (slot != Outcome::Pending) return;
      slot = outcome;
      --in_flight_;
      if (outcome != Outcome::Stored) {
        broken_ = true;
        if (!refusal.empty() && refusal_.empty()) {
          refusal_ = refusal;
          refused_seq_ = seq;
        }
      }
      advance();
    }
    cv_.notify_all();
  }

  // Waits until a publish fits in the window; false when the window is broken.
  bool wait_for_room() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(100),
                 [&] { return broken_ || in_flight_ < kWindow; });
    while (!broken_ && in_flight_ >= kWindow && !stop_requested()) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return !broken_ && in_flight_ < kWindow;
  }

  // Waits a little for progress; for the end of --once.
  void wait_a_little() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }

  bool broken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
  }
  // Every message up to here is in the stream.
  uint64_t stored_through() const {
    std::lock_guard<std::mutex> lock(mu_);
    return base_ - 1;
  }
  std::string refusal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
  }
  uint64_t refused_seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_seq_;
  }
  // Whether the server refused a message between the stored prefix and `last` inclusive.
  std::optional<uint64_t> refused_up_to(uint64_t last) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < outcomes_.size() && base_ + i <= last; ++i) {
      if (outcomes_[i] == Outcome::Refused) return base_ + i;
    }
    return std::nullopt;
  }

 private:
  void fill_to(uint64_t seq) {
    // A message is only ever added right after the last one; anything else is a bug.
    if (seq != base_ + outcomes_.size())
      throw Failure(QRLN_ERR_INTERNAL, "relay window out of step at " + std::to_string(seq));
  }
  void advance() {
    while (!outcomes_.empty() && outcomes_.front() == Outcome::Stored) {
      outcomes_.pop_front();
      ++base_;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t base_ = 1;
  std::deque<Outcome> outcomes_;
  size_t in_flight_ = 0;
  bool broken_ = false;
  std::string refusal_;
  uint64_t refused_seq_ = 0;
};

void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* window = static_cast<AckWindow*>(closure);
  std::optional<std::string> seq_text = header(msg, "Quorlane-Seq");
  std::optional<uint64_t> seq = seq_text ? parse_u64(*seq_text) : std::nullopt;
  if (seq) {
    if (pa != nullptr) {
      window->resolve(*seq, Outcome::Stored);
    } else if (pae != nullptr && pae->Err == NATS_TIMEOUT) {
      window->resolve(*seq, Outcome::Unanswered);
    } else if (pae != nullptr) {
      std::string text = std::string(natsStatus_GetText(pae->Err));
      if (pae->ErrText != nullptr && *pae->ErrText != '\0') text += std::string(" (") + pae->ErrText + ")";
      // A broken chain is the stream keeping order, not a refusal of the message.
      const bool refusal = pae->ErrCode != 0 && pae->ErrCode != kWrongLastMsgId;
      window->resolve(*seq, Outcome::Refused, refusal ? text : "");
    }
  }
  natsMsg_Destroy(msg);
}

using JsonDoc = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

struct PoolMessage {
  uint64_t seq = 0;
  std::string time;
  std::string tags_json;
};

PoolMessage read_message(const std::string& text) {
  JsonDoc doc(yyjson_read(text.data(), text.size(), 0), yyjson_doc_free);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  yyjson_val* seq = yyjson_obj_get(root, "seq");
  yyjson_val* time = yyjson_obj_get(root, "time");
  yyjson_val* tags = yyjson_obj_get(yyjson_obj_get(root, "meta"), "tags");
  if (!yyjson_is_uint(seq) || !yyjson_is_str(time) || !yyjson_is_arr(tags))
    throw Failure(QRLN_ERR_INTERNAL, "unexpected message text from the pool");
  PoolMessage m;
  m.seq = yyjson_get_uint(seq);
  m.time.assign(yyjson_get_str(time), yyjson_get_len(time));
  size_t len = 0;
  char* out = yyjson_val_write(tags, 0, &len);
  if (out == nullptr) throw Failure(QRLN_ERR_INTERNAL, "cannot write the tags");
  m.tags_json.assign(out, len);
  free(out);
  return m;
}

class OutRelay {
 public:
  OutRelay(const Globals& g, const RelayOptions& o)
      : o_(o),
        path_(resolve_pool_path(g.dir, o.pool)),
        client_(g.dir ? Client(*g.dir) : Client()),
        pool_(client_.open_pool(o.pool)),
        source_(o.source ? *o.source : pool_identity(path_)),
        subject_(o.subject ? *o.subject : o.stream + "." + source_) {
    jsOptions_Init(&js_options_);
    js_options_.Wait = kAckWaitMs;  // stream requests, so that a resync retries soon
    js_options_.PublishAsync.MaxPending = static_cast<int64_t>(2 * kWindow);
    js_options_.PublishAsync.AckHandler = on_ack;
    js_options_.PublishAsync.AckHandlerClosure = &window_;
    jsPubOptions_Init(&pub_options_);
    pub_options_.MaxWait = kAckWaitMs;
  }

  int run() {
    link_ = std::make_unique<NatsLink>(*o_.to, &js_options_);
    prepare_stream();
    const uint64_t last = last_relayed();
    const uint64_t newest = read_pool_info(path_).newest_seq.value_or(0);
    if (newest < last) {
      throw Failure(QRLN_ERR_USAGE,
                    "stream " + o_.stream + " already holds message " + std::to_string(last) +
                        " of source " + source_ + " but the pool's newest is " +
                        std::to_string(newest) +
                        ": the pool was recreated; relay it under a new identity with --source",
                    to_utf8_lossy(path_));
    }
    std::optional<uint64_t> target;
    if (o_.once) target = newest;
    RelayProgress progress("relay");
    uint64_t next = last + 1;
    window_.reset(next);
    std::optional<Stream> follow;
    bool pool_done = false;  // --once: read up to the target
    uint64_t refusals = 0, refused_seq = 0;
    for (;;) {
      if (target && window_.stored_through() >= *target) break;
      if (stop_requested()) break;
      if (window_.broken() || (!pool_done && !link_->connected())) {
        follow.reset();
        if (!window_.refusal().empty()) {
          if (window_.refused_seq() == refused_seq) {
            if (++refusals >= kMaxRefusals)
              throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " refuses message " +
                                             std::to_string(refused_seq) + ": " +
                                             window_.refusal());
          } else {
            refused_seq = window_.refused_seq();
            refusals = 1;
          }
        }
        std::optional<uint64_t> resumed = resynchronise();
        if (!resumed) break;  // stopped meanwhile
        next = *resumed;
        pool_done = target && next > *target;
        continue;
      }
      if (pool_done) {
        window_.wait_a_little();
        continue;
      }
      if (!follow) follow = pool_.stream(StreamOptions().since(next).timeout(kPoolPollLife));
      std::optional<std::string> text = follow->next();
      if (!text) {
        follow.reset();
        continue;
      }
      PoolMessage m = read_message(*text);
      if (m.seq < next) continue;
      if (m.seq > next) {
        uint64_t last_dropped = target ? std::min(m.seq - 1, *target) : m.seq - 1;
        std::fprintf(stderr,
                     "quorlane: messages %llu to %llu left the pool before they were relayed\n",
                     static_cast<unsigned long long>(next),
                     static_cast<unsigned long long>(last_dropped));
        window_.skipped(next, m.seq - 1);
        next = m.seq;
      }
      if (target && m.seq > *target) {
        pool_done = true;
        follow.reset();
        continue;
      }
      if (!window_.wait_for_room()) continue;
      publish(m, *text);
      next = m.seq + 1;
      progress.advance(m.seq);
      if (target && m.seq >= *target) {
        pool_done = true;
        follow.reset();
      }
    }
    finish();
    return kExitOk;
  }

 private:
  void prepare_stream() {
    std::optional<std::vector<std::string>> subjects = stream_subjects(link_->js(), o_.stream);
    if (!subjects) {
      int64_t replicas = o_.replicas ? static_cast<int64_t>(*parse_u64(*o_.replicas)) : 1;
      // Without --subject every source of the stream gets a subject of its own under it.
      create_stream(link_->js(), o_.stream, {o_.subject ? *o_.subject : o_.stream + ".>"},
                    replicas);
      subjects = stream_subjects(link_->js(), o_.stream);
      if (!subjects) throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " vanished after creation");
    }
    for (const std::string& s : *subjects) {
      if (subject_matches(s, subject_)) return;
    }
    std::string list;
    for (const std::string& s : *subjects) list += (list.empty() ? "" : ", ") + s;
    throw Failure(QRLN_ERR_USAGE, "stream " + o_.stream + " does not take subject " + subject_ +
                                      " (its subjects: " + list + "); give one with --subject");
  }

  // The highest pool number of this source in the stream, 0 for none.
  uint64_t last_relayed() {
    natsMsg* msg = last_message_on(link_->js(), o_.stream, subject_);
    if (msg == nullptr) return 0;
    std::optional<std::string> id = header(msg, "Nats-Msg-Id");
    std::optional<std::string> seq_text = header(msg, "Quorlane-Seq");
    natsMsg_Destroy(msg);
    const std::string prefix = source_ + ":";
    std::optional<uint64_t> seq = seq_text ? parse_u64(*seq_text) : std::nullopt;
    if (!id || id->compare(0, prefix.size(), prefix) != 0 || !seq) {
      throw Failure(QRLN_ERR_USAGE,
                    "subject " + subject_ + " of stream " + o_.stream +
                        " holds messages of another source (" + id.value_or("no message id") +
                        "); give this pool a subject of its own with --subject");
    }
    return *seq;
  }

  void publish(const PoolMessage& m, const std::string& text) {
    const std::string seq = std::to_string(m.seq);
    const std::string id = source_ + ":" + seq;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject_.c_str(), nullptr, text.data(),
                                  static_cast<int>(text.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Quorlane-Seq", seq.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Quorlane-Time", m.time.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Quorlane-Tags", m.tags_json.c_str());
    if (s == NATS_OK && previous_id_)
      s = natsMsgHeader_Set(msg, "Nats-Expected-Last-Msg-Id", previous_id_->c_str());
    if (s != NATS_OK) {
      natsMsg_Destroy(msg);
      throw_nats("cannot build the message for " + id, s);
    }
    window_.sent(m.seq);
    previous_id_ = id;
    s = js_PublishMsgAsync(link_->js(), &msg, &pub_options_);
    natsMsg_Destroy(msg);  // nothing when the library took it
    if (s != NATS_OK) window_.resolve(m.seq, Outcome::Unanswered);
  }

  // Lets every publish in flight be answered or time out, takes back the rest.
  void settle() {
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kAckWaitMs + 1000;
    js_PublishAsyncComplete(link_->js(), &wait);
    natsMsgList unanswered;
    if (js_PublishAsyncGetPendingList(&unanswered, link_->js()) == NATS_OK) {
      for (int i = 0; i < unanswered.Count; ++i) {
        std::optional<std::string> seq_text = header(unanswered.Msgs[i], "Quorlane-Seq");
        if (std::optional<uint64_t> seq = seq_text ? parse_u64(*seq_text) : std::nullopt)
          window_.resolve(*seq, Outcome::Unanswered);
      }
      natsMsgList_Destroy(&unanswered);
    }
  }

  // Finds where this source's messages end in the stream, retrying while the cluster is away;
  // the number to publish next, or nullopt on a stop request.
  std::optional<uint64_t> resynchronise() {
    settle();
    std::chrono::milliseconds pause(50);
    for (;;) {
      if (stop_requested()) return std::nullopt;
      try {
        if (link_->connected()) {
          const uint64_t last = last_relayed();
          const uint64_t stored = window_.stored_through();
          if (last < stored) {
            throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " lost messages " +
                                           std::to_string(last + 1) + " to " +
                                           std::to_string(stored) + " of source " + source_ +
                                           " after acknowledging them");
          }
          if (std::optional<uint64_t> hole = window_.refused_up_to(last)) {
            throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " refused message " +
                                           std::to_string(*hole) + " of source " + source_ +
                                           " but stored later ones");
          }
          window_.reset(last + 1);
          previous_id_.reset();
          return last + 1;
        }
      } catch (const NatsTransient&) {
        // The servers are away or electing a leader: try again shortly.
      }
      pause_unless_stopped(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }

  // Everything published gets its answer before the relay ends.
  void finish() {
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kAckWaitMs + 1000;
    js_PublishAsyncComplete(link_->js(), &wait);
    if (window_.broken() && !window_.refusal().empty())
      throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " refused message " +
                                     std::to_string(window_.refused_seq()) + ": " +
                                     window_.refusal());
  }

  const RelayOptions& o_;
  std::string path_;
  Client client_;
  Pool pool_;
  std::string source_;
  std::string subject_;
  AckWindow window_;
  jsOptions js_options_;
  jsPubOptions pub_options_;
  std::unique_ptr<NatsLink> link_;
  // The id of the message published last since the stream was asked where it ends.
  std::optional<std::string> previous_id_;
};

}  // namespace

int run_relay_out(const Globals& g, const RelayOptions& o) {
  OutRelay relay(g, o);
  return relay.run();
}

}  // namespace qrl::cli
