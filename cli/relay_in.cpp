// relay --from: a durable pull consumer on a JetStream stream appends each message's data and
// tags to a pool (new numbers and times, as import does) and acknowledges it only after the
// append. One message is appended and acknowledged before the next is looked at, so a crash
// between an append and its acknowledgement leaves at most that one message to be delivered,
// and appended, again.
#include <yyjson.h>

#include <memory>
#include <vector>

#include "pool_files.h"
#include "nats_link.h"
#include "quorlane.hpp"
#include "relay.h"
#include "text.h"

namespace qrl::cli {

using namespace ::quorlane;

namespace {

constexpr int kBatch = 256;
constexpr int64_t kFetchWaitMs = 500;  // bounds the stop latency
constexpr int64_t kAckWaitNs = 10LL * 1000 * 1000 * 1000;

using JsonDoc = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

std::string write_json(yyjson_val* value) {
  size_t len = 0;
  char* text = yyjson_val_write(value, 0, &len);
  if (text == nullptr) throw Failure(QRLN_ERR_USAGE, "cannot write the message data");
  std::string out(text, len);
  free(text);
  return out;
}

// A stream message back to data and tags: the message text a relay --to publishes, or, from
// any other publisher, a JSON object as the data and the tags of Quorlane-Tags if present.
void read_stream_message(natsMsg* msg, std::string& data, std::vector<std::string>& tags) {
  const char* bytes = natsMsg_GetData(msg);
  const size_t len = static_cast<size_t>(natsMsg_GetDataLength(msg));
  // Numbers stay as written, so that the data arrives exactly as it left.
  JsonDoc doc(yyjson_read(bytes != nullptr ? bytes : "", len, YYJSON_READ_NUMBER_AS_RAW),
              yyjson_doc_free);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) throw Failure(QRLN_ERR_USAGE, "the message is not a JSON object");
  yyjson_val* inner = yyjson_obj_get(root, "data");
  yyjson_val* meta = yyjson_obj_get(root, "meta");
  tags.clear();
  if (yyjson_is_obj(inner) && yyjson_is_obj(meta)) {
    yyjson_val* list = yyjson_obj_get(meta, "tags");
    size_t i, n;
    yyjson_val* t;
    yyjson_arr_foreach(list, i, n, t) {
      if (!yyjson_is_str(t)) throw Failure(QRLN_ERR_USAGE, "meta.tags must be string array");
      tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
    data = write_json(inner);
    return;
  }
  data = write_json(root);
  if (std::optional<std::string> header_tags = header(msg, "Quorlane-Tags")) {
    JsonDoc tdoc(yyjson_read(header_tags->data(), header_tags->size(), 0), yyjson_doc_free);
    yyjson_val* list = tdoc ? yyjson_doc_get_root(tdoc.get()) : nullptr;
    size_t i, n;
    yyjson_val* t;
    yyjson_arr_foreach(list, i, n, t) {
      if (yyjson_is_str(t)) tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
  }
}

struct MsgList {
  natsMsgList list{nullptr, 0};
  ~MsgList() { natsMsgList_Destroy(&list); }
};

class InRelay {
 public:
  InRelay(const Globals& g, const RelayOptions& o)
      : o_(o),
        path_(resolve_pool_path(g.dir, o.pool)),
        client_(g.dir ? Client(*g.dir) : Client()),
        pool_(client_.open_pool(o.pool)),
        durable_(o.durable ? *o.durable : "quorlane-" + pool_identity(path_)) {}

  ~InRelay() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
  }

  int run() {
    link_ = std::make_unique<NatsLink>(*o_.from, nullptr);
    subscribe();
    RelayProgress progress("relay");
    std::string data;
    std::vector<std::string> tags;
    while (!stop_requested()) {
      MsgList batch;
      jsErrCode code = jsErrCode(0);
      natsStatus s = natsSubscription_Fetch(&batch.list, sub_, kBatch, kFetchWaitMs, &code);
      if (s == NATS_TIMEOUT || (s == NATS_OK && batch.list.Count == 0)) {
        if (o_.once && caught_up()) break;
        continue;
      }
      if (s != NATS_OK) {
        if (code == JSConsumerNotFoundErr)
          throw Failure(QRLN_ERR_NOT_FOUND, "consumer " + durable_ + " of stream " + o_.stream +
                                                " was deleted");
        // The servers are away: the client reconnects meanwhile.
        pause_unless_stopped(std::chrono::milliseconds(200));
        continue;
      }
      for (int i = 0; i < batch.list.Count; ++i) {
        natsMsg* msg = batch.list.Msgs[i];
        if (stop_requested()) {
          // Handed back now rather than after the acknowledgement wait.
          natsMsg_Nak(msg, nullptr);
          continue;
        }
        try {
          read_stream_message(msg, data, tags);
        } catch (const Failure& f) {
          throw f.within("stream " + o_.stream + " message " +
                         std::to_string(natsMsg_GetSequence(msg)));
        }
        pool_.append_json(data, tags);
        acknowledge(msg);
        progress.advance(natsMsg_GetSequence(msg));
      }
    }
    natsConnection_FlushTimeout(link_->connection(), 2000);
    return kExitOk;
  }

 private:
  void subscribe() {
    std::optional<std::vector<std::string>> subjects = stream_subjects(link_->js(), o_.stream);
    if (!subjects) throw Failure(QRLN_ERR_NOT_FOUND, "stream " + o_.stream + " not found");
    std::string filter;
    if (o_.subject) {
      filter = *o_.subject;
    } else if (subjects->size() == 1) {
      filter = subjects->front();
    } else {
      throw Failure::usage("stream " + o_.stream +
                           " takes several subjects: choose one with --subject");
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = o_.stream.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.DeliverPolicy = js_DeliverAll;
    so.Config.AckWait = kAckWaitNs;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_PullSubscribe(&sub_, link_->js(), filter.c_str(), durable_.c_str(), nullptr,
                                    &so, &code);
    if (s != NATS_OK)
      throw_nats("cannot consume stream " + o_.stream + " as " + durable_, s, code);
  }

  // Nothing left to deliver and nothing delivered that awaits its acknowledgement.
  bool caught_up() {
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_GetConsumerInfo(&ci, link_->js(), o_.stream.c_str(), durable_.c_str(),
                                      nullptr, &code);
    if (s != NATS_OK) return false;
    // Handed back (after a stop) counts as delivered but stays below the acknowledged floor.
    bool done = ci->NumPending == 0 && ci->NumAckPending == 0 &&
                ci->AckFloor.Consumer == ci->Delivered.Consumer;
    jsConsumerInfo_Destroy(ci);
    return done;
  }

  // Retries through a reconnect; on a stop the message stays unacknowledged and comes again.
  void acknowledge(natsMsg* msg) {
    std::chrono::milliseconds pause(50);
    for (;;) {
      jsErrCode code = jsErrCode(0);
      natsStatus s = natsMsg_AckSync(msg, nullptr, &code);
      if (s == NATS_OK) return;
      if (stop_requested()) return;
      pause_unless_stopped(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }

  const RelayOptions& o_;
  std::string path_;
  Client client_;
  Pool pool_;
  std::string durable_;
  std::unique_ptr<NatsLink> link_;
  natsSubscription* sub_ = nullptr;
};

}  // namespace

int run_relay_in(const Globals& g, const RelayOptions& o) {
  InRelay relay(g, o);
  return relay.run();
}

}  // namespace qrl::cli
