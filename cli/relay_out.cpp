// relay --to: follows a pool and publishes each message to a JetStream stream, exactly once
// and in pool order.
//
// Every message carries Nats-Msg-Id SOURCE:SEQ and Quorlane-Seq, from which a restart
// resumes: the last message on the relay's subject says how far the stream got. Publishes are
// asynchronous within a bounded window, and order rests on one rule: each message names the
// stream sequence its predecessor went to (Nats-Expected-Last-Sequence; foreseen as the
// stream's last plus one per message), so the stream takes nothing behind a message it lost,
// and a burst that meets a leader election cannot leave a hole filled later. After the first
// publish that fails, is refused or goes unanswered, nothing more is sent until every publish
// in flight is answered or timed out; then the relay asks the stream where it ends and
// publishes again from the first message without an acknowledgement, and the message ids
// turn repeats of messages stored meanwhile into no-ops (after an outage longer than the
// stream's duplicate window it goes on after the subject's last message instead). Another
// publisher on the stream makes the foresight miss: the stream refuses, the relay asks again,
// correct but slower; and should the other's message take the place of one of ours that was
// lost, ours is stored later, out of order: give each pool a stream of its own.
//
// The expectation names a stream sequence, not the last message id
// (Nats-Expected-Last-Msg-Id): a replica that restarts keeps its stored messages but forgets
// the last id, refuses every message naming one, and its copy of the stream falls behind the
// others. The stored sequences it checks against survive the restart; the subject's last
// sequence (Nats-Expected-Last-Subject-Sequence) would too, but a cluster checks that one
// before the messages ahead of it in flight are stored, so it cannot be pipelined.
//
// What the stream held last is also kept in a small file beside the pool (the pool's path and
// ".relay"), so that a stream whose limits dropped every message of this source is resumed
// after them rather than from 1.

#include <cstdio>
#include <memory>

#include "pool_files.h"
#include "nats_link.h"
#include "quorlane.hpp"
#include "relay.h"
#include "relay_ack_window.h"
#include "relay_note.h"
#include "text.h"

namespace qrl::cli {

using namespace ::quorlane;

namespace {

constexpr size_t kWindow = 2048;            // publishes awaiting their acknowledgement
constexpr int64_t kAckWaitMs = 2000;        // then a publish counts as unanswered
constexpr auto kPoolPollLife = std::chrono::milliseconds(500);  // bounds the stop latency
constexpr int kMaxRefusals = 5;             // same message refused this often: give up
constexpr int64_t kDuplicateWindowNs = 120LL * 1000 * 1000 * 1000;  // of a stream it makes
constexpr jsErrCode kWrongLastSequence = jsErrCode(10071);
constexpr auto kStateEvery = std::chrono::seconds(1);

void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* window = static_cast<AckWindow*>(closure);
  std::optional<std::string> seq_text = header(msg, "Quorlane-Seq");
  std::optional<uint64_t> seq = seq_text ? parse_u64(*seq_text) : std::nullopt;
  if (seq) {
    if (pa != nullptr) {
      window->resolve(*seq, Outcome::Stored, "", pa->Sequence);
    } else if (pae != nullptr && pae->Err == NATS_TIMEOUT) {
      window->resolve(*seq, Outcome::Unanswered);
    } else if (pae != nullptr) {
      std::string text = std::string(natsStatus_GetText(pae->Err));
      if (pae->ErrText != nullptr && *pae->ErrText != '\0') text += std::string(" (") + pae->ErrText + ")";
      // A broken chain is the stream keeping order, not a refusal of the message.
      const bool refusal = pae->ErrCode != 0 && pae->ErrCode != kWrongLastSequence;
      window->resolve(*seq, Outcome::Refused, refusal ? text : "");
    }
  }
  natsMsg_Destroy(msg);
}

struct PoolMessage {
  uint64_t seq = 0;
  std::string time;
  std::string tags_json;
};

PoolMessage read_message(const std::string& text) {
  ::quorlane::Message parts;
  try {
    parts = ::quorlane::Message::parse(text);
  } catch (const ::quorlane::Error&) {
    throw Failure(QRLN_ERR_INTERNAL, "unexpected message text from the pool");
  }
  // The reader took the text as the library writes it, {"data":D,"meta":{"tags":T},"seq":...,
  // so the tags' JSON is the bytes between D and the last "},\"seq\":".
  static constexpr std::string_view kHead = "{\"data\":";
  static constexpr std::string_view kTags = ",\"meta\":{\"tags\":";
  const size_t from = kHead.size() + parts.data.size() + kTags.size();
  PoolMessage m;
  m.seq = parts.seq;
  m.time = std::move(parts.time_text);
  m.tags_json = text.substr(from, text.rfind("},\"seq\":") - from);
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
        subject_(o.subject ? *o.subject : o.stream + "." + source_),
        window_(kWindow),
        state_file_(path_ + ".relay", o.stream, source_) {
    jsOptions_Init(&js_options_);
    js_options_.Wait = kAckWaitMs;  // stream requests, so that a resync retries soon
    js_options_.PublishAsync.MaxPending = static_cast<int64_t>(2 * kWindow);
    js_options_.PublishAsync.AckHandler = on_ack;
    js_options_.PublishAsync.AckHandlerClosure = &window_;
    jsPubOptions_Init(&pub_options_);
    pub_options_.MaxWait = kAckWaitMs;
  }

  int run() {
    link_ = std::make_unique<NatsLink>(*o_.to, &js_options_, !o_.once);
    uint64_t last = 0;
    if (!with_retries(o_.once, "stream " + o_.stream, [&] {
          prepare_stream();
          last = resume_point();
        }))
      return report();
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
    progress_.emplace("relay");
    uint64_t next = last + 1;
    start_last_ = last;
    window_.reset(next);
    std::optional<Stream> follow;
    bool pool_done = false;  // --once: read up to the target
    uint64_t refusals = 0, refused_seq = 0;
    auto noted = std::chrono::steady_clock::now();
    for (;;) {
      if (target && window_.stored_through() >= *target) break;
      if (stop_requested()) break;
      if (std::chrono::steady_clock::now() - noted >= kStateEvery) {
        note_state();
        noted = std::chrono::steady_clock::now();
      }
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
        skipped_ += m.seq - next;
        next = m.seq;
      }
      if (target && m.seq > *target) {
        pool_done = true;
        follow.reset();
        continue;
      }
      if (!window_.wait_for_room([] { return stop_requested(); })) continue;
      publish(m, *text);
      next = m.seq + 1;
      progress_->advance(m.seq, pool_.info().newest_seq.value_or(m.seq) - m.seq);
      if (target && m.seq >= *target) {
        pool_done = true;
        follow.reset();
      }
    }
    finish();
    return report();
  }

 private:
  void prepare_stream() {
    std::optional<StreamState> state = stream_state(link_->js(), o_.stream);
    if (!state) {
      int64_t replicas = o_.replicas ? static_cast<int64_t>(*parse_u64(*o_.replicas)) : 1;
      // Without --subject every source of the stream gets a subject of its own under it.
      create_stream(link_->js(), o_.stream, {o_.subject ? *o_.subject : o_.stream + ".>"},
                    replicas, kDuplicateWindowNs);
      state = stream_state(link_->js(), o_.stream);
      if (!state) throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " vanished after creation");
    }
    stream_ = *state;
    stream_last_ = state->last_seq;
    for (const std::string& s : stream_.subjects) {
      if (subject_matches(s, subject_)) return;
    }
    std::string list;
    for (const std::string& s : stream_.subjects) list += (list.empty() ? "" : ", ") + s;
    std::string text = "stream " + o_.stream + " does not take subject " + subject_ +
                       " (its subjects: " + list + ")";
    if (!o_.subject) text += "; give one with --subject";
    throw Failure(QRLN_ERR_USAGE, text);
  }

  // Where this source's messages end in the stream: its last message there, or, when the
  // stream's limits dropped that, the relay's own note of it.
  uint64_t resume_point() {
    uint64_t last = last_relayed();
    std::optional<StateNote> note = state_file_.read();
    if (note && note->created_ns == stream_.created_ns && note->pool_seq > last &&
        stream_.first_seq > note->stream_seq) {
      std::fprintf(stderr,
                   "quorlane: stream %s no longer holds message %llu of this pool (its limits "
                   "dropped it); continuing after it\n",
                   o_.stream.c_str(), static_cast<unsigned long long>(note->pool_seq));
      last = note->pool_seq;
    }
    return last;
  }

  void note_state() {
    const uint64_t stored = window_.stored_through();
    const uint64_t stream_seq = window_.last_stream_seq();
    if (stored == 0 || stream_seq == 0) return;
    state_file_.write(StateNote{stored, stream_seq, stream_.created_ns});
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
    const std::string expected = std::to_string(stream_last_);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Expected-Last-Sequence", expected.c_str());
    if (s != NATS_OK) {
      natsMsg_Destroy(msg);
      throw_nats("cannot build the message for " + id, s);
    }
    window_.sent(m.seq);
    ++stream_last_;  // where this one goes if nothing else reaches the stream first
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

  // Waits for the servers and asks the stream where this source's messages end: the number to
  // publish next, or nullopt on a stop request.
  std::optional<uint64_t> resynchronise() {
    settle();
    uint64_t next = 0;
    const bool ok = with_retries(false, "stream " + o_.stream, [&] {
      if (!link_->connected()) throw NatsTransient("not connected");
      std::optional<StreamState> state = stream_state(link_->js(), o_.stream);
      if (!state) throw Failure(QRLN_ERR_NOT_FOUND, "stream " + o_.stream + " was deleted");
      stream_last_ = state->last_seq;
      const uint64_t stored = window_.stored_through();
      std::optional<AckWindow::Clock::time_point> since = window_.oldest_unsettled_since();
      const auto age = since ? AckWindow::Clock::now() - *since : std::chrono::nanoseconds(0);
      if (age < std::chrono::nanoseconds(state->duplicate_window_ns) - std::chrono::seconds(5)) {
        next = stored + 1;
      } else {
        next = std::max(stored, last_relayed()) + 1;
      }
    });
    if (!ok) return std::nullopt;
    window_.reset(next);
    return next;
  }

  // Everything published gets its answer before the relay ends.
  void finish() {
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kAckWaitMs + 1000;
    js_PublishAsyncComplete(link_->js(), &wait);
    note_state();
    if (window_.broken() && !window_.refusal().empty())
      throw Failure(QRLN_ERR_IO, "stream " + o_.stream + " refused message " +
                                     std::to_string(window_.refused_seq()) + ": " +
                                     window_.refusal());
  }

  int report() {
    progress_.reset();
    std::fprintf(stderr, "quorlane: relayed %llu messages, last %llu\n",
                 static_cast<unsigned long long>(window_.stored_through() - start_last_ - skipped_),
                 static_cast<unsigned long long>(window_.stored_through()));
    return kExitOk;
  }

  const RelayOptions& o_;
  std::string path_;
  Client client_;
  Pool pool_;
  std::string source_;
  std::string subject_;
  AckWindow window_;
  StateFile state_file_;
  StreamState stream_;
  jsOptions js_options_;
  jsPubOptions pub_options_;
  std::unique_ptr<NatsLink> link_;
  std::optional<RelayProgress> progress_;
  uint64_t start_last_ = 0, skipped_ = 0;
  // The stream's last sequence as foreseen.
  uint64_t stream_last_ = 0;
};

}  // namespace

int run_relay_out(const Globals& g, const RelayOptions& o) {
  OutRelay relay(g, o);
  return relay.run();
}

}  // namespace qrl::cli
