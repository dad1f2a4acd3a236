/*
 * Turns the parameters of a URL query into a MessageQuery and walks a pool's messages by number on
 * its behalf. parse_query checks the parameters and answers a bad one with status 400; first_seq
 * then works out from the query and the pool's bounds which number to start at. From there
 * next_step reads one number per call and moves the caller's cursor on. It applies no filter
 * itself: judge decides from a message's JSON text whether to keep it, pass over it or stop.
 */
#include "serve_query.h"

#include <yyjson.h>

#include <algorithm>

#include "serve_pools.h"
#include "text.h"
#include "time_query.h"

namespace qrl::cli {
namespace {

// At most this many tag parameters: a query is bounded in size and in work per message.
constexpr size_t kMaxTags = 64;

[[noreturn]] void bad(const std::string& message) {
  throw HttpFailure{400, QRLN_ERR_USAGE, message};
}

uint64_t number(const std::string& key, const std::string& value) {
  std::optional<uint64_t> n = parse_u64(value);
  if (!n) bad("invalid " + key + " \"" + value + "\": give a whole number");
  return *n;
}

// An empty value counts as yes, so a bare parameter name switches its flag on.
bool flag(const std::string& key, const std::string& value) {
  if (value.empty() || value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  bad("invalid " + key + " \"" + value + "\": give 1 or 0");
}

uint64_t moment(const std::string& key, const std::string& value, uint64_t now_ns) {
  std::optional<uint64_t> t = parse_time(value, now_ns);
  if (!t)
    bad("invalid " + key + " \"" + value +
        "\": give an RFC 3339 time (2024-05-01T12:00:00Z), a date, now, or a time before now "
        "(-30s, -10m, -2h, -7d)");
  return *t;
}

}  // namespace

// Gives nothing unless the text parses, /meta/tags is an array and "time" is a string that
// parse_time accepts. Tags that are not strings are left out without failing the message. The
// strings belong to the document, so they are copied before it is freed.
std::optional<MessageFacts> read_facts(std::string_view json) {
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  if (doc == nullptr) return std::nullopt;
  std::optional<MessageFacts> out;
  yyjson_val* root = yyjson_doc_get_root(doc);
  yyjson_val* tags = yyjson_ptr_get(root, "/meta/tags");
  yyjson_val* time = yyjson_obj_get(root, "time");
  if (yyjson_is_arr(tags) && yyjson_is_str(time)) {
    MessageFacts facts;
    size_t i, n;
    yyjson_val* t;
    yyjson_arr_foreach(tags, i, n, t) {
      if (yyjson_is_str(t)) facts.tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
    if (std::optional<uint64_t> ns = parse_time(yyjson_get_str(time), 0)) {
      facts.time_ns = *ns;
      out = std::move(facts);
    }
  }
  yyjson_doc_free(doc);
  return out;
}

// Single-valued parameters given twice keep the last value, while tag, no_tag and where add up.
// The limit is called "max" when following and "limit" otherwise; the other name is refused as
// unknown.
MessageQuery parse_query(const QueryArgs& args, bool follow, uint64_t now_ns) {
  MessageQuery q;
  bool any_tag = false;
  std::vector<std::string> where;
  for (const auto& [key, value] : args) {
    if (key == "since") {
      q.since = number(key, value);
    } else if (key == "since_time") {
      q.since_ns = moment(key, value, now_ns);
    } else if (key == "until_time") {
      q.until_ns = moment(key, value, now_ns);
    } else if (key == "tag" || key == "no_tag") {
      // Both lists share the one bound: with 40 tag and 24 no_tag, the next of either is refused.
      if (q.tags.tags.size() + q.tags.excluded.size() >= kMaxTags)
        bad("too many tags: at most " + std::to_string(kMaxTags));
      (key == "tag" ? q.tags.tags : q.tags.excluded).push_back(value);
    } else if (key == "all_tags") {
      q.tags.all = flag(key, value);
    } else if (key == "any_tag") {
      any_tag = flag(key, value);
    } else if (key == "where") {
      if (where.size() >= kMaxTags) bad("too many where: at most " + std::to_string(kMaxTags));
      where.push_back(value);
    } else if (follow ? key == "max" : key == "limit") {
      q.limit = number(key, value);
    } else if (key == "last") {
      q.last = number(key, value);
    } else if (follow && key == "new") {
      q.only_new = flag(key, value);
    } else {
      bad("unknown query parameter \"" + key + "\"");
    }
  }
  // Conflicts are checked after the loop, so the order of the parameters does not matter.
  if (q.since && q.since_ns) bad("give since or since_time, not both");
  if (any_tag && q.tags.all) bad("give any_tag or all_tags, not both");
  if (q.only_new && (q.since || q.since_ns || q.last)) bad("new takes no since, since_time or last");
  if (!where.empty()) {
    // These pointers borrow from the strings in `where`, which must stay unchanged until the
    // filter is compiled.
    std::vector<const char*> exprs;
    for (const std::string& w : where) exprs.push_back(w.c_str());
    qrln_filter* filter = nullptr;
    qrln_error* err = nullptr;
    if (qrln_filter_compile(exprs.data(), exprs.size(), &filter, &err) != 0) {
      std::string message = err != nullptr && err->message != nullptr ? err->message : "";
      qrln_error_free(err);
      bad("invalid where: " + message);
    }
    q.where.reset(filter, qrln_filter_free);
  }
  return q;
}

MessageQuery::Verdict MessageQuery::judge(std::string_view json) const {
  if (!looks_inside()) return Keep;
  if (tags.active() || until_ns) {
    std::optional<MessageFacts> facts = read_facts(json);
    if (!facts) return Skip;
    // The time is checked before the tags, so a message past the limit ends the reading even when
    // its tags would not match.
    if (until_ns && facts->time_ns > *until_ns) return Stop;
    if (!tags.matches(facts->tags)) return Skip;
  }
  if (where) {
    const int32_t rc = qrln_filter_test_json(
        where.get(), reinterpret_cast<const uint8_t*>(json.data()), json.size(), nullptr);
    // A failed test counts like a mismatch: only 1 keeps the message.
    if (rc != 1) return Skip;
  }
  return Keep;
}

namespace {

// The number of the oldest of the newest `n` messages up to `newest` that `q` keeps, walking
// back; `oldest` when fewer are held.
uint64_t start_of_last(qrln_pool* pool, const MessageQuery& q, uint64_t n, uint64_t oldest,
                       uint64_t newest) {
  uint64_t found = 0;
  // The test for 0 ends the loop when `oldest` is 0; without it the unsigned number would wrap
  // round.
  for (uint64_t seq = newest; seq >= oldest && seq > 0; --seq) {
    qrln_buf buf{};
    if (qrln_pool_get_json(pool, seq, &buf, nullptr) != 0) continue;
    const MessageQuery::Verdict v =
        q.judge(std::string_view(reinterpret_cast<char*>(buf.data), buf.len));
    qrln_buf_free(&buf);
    // Stop is merely not counted here: walking back, the messages too late for until_time come
    // first and earlier ones may still match. With n = 2 and matches at 9 and 7, the answer is 7.
    if (v == MessageQuery::Keep && ++found == n) return seq;
  }
  return oldest;
}

}  // namespace

// Each bound can only move the start later: since 5 and last 3 with newest 10 give 8, and if the
// oldest held is 9, the start is 9.
uint64_t first_seq(qrln_pool* pool, const MessageQuery& q) {
  uint64_t first = q.since.value_or(0);
  qrln_error* err = nullptr;
  if (q.since_ns) {
    uint64_t at = 0;
    if (qrln_pool_find_time(pool, *q.since_ns, &at, &err) != 0) throw_library_error(err);
    first = std::max(first, at);
  }
  struct qrln_pool_info info{};
  if (qrln_pool_info(pool, &info, &err) != 0) throw_library_error(err);
  if (q.only_new) return info.newest_seq + 1;
  if (q.last) {
    const uint64_t n = *q.last;
    const bool filtered = q.tags.active() || q.where || q.until_ns;
    // Without a filter the start is plain arithmetic on the numbers; with one, messages must be
    // read to count matches. Newest 10 and last 3 give 8; newest 2 and last 3 give 1, since the
    // subtraction would wrap.
    first = std::max(first, n == 0              ? info.newest_seq + 1
                            : filtered           ? start_of_last(pool, q, n, info.oldest_seq,
                                                                 info.newest_seq)
                            : info.newest_seq >= n ? info.newest_seq - n + 1
                                                   : 1);
  }
  // What left the pool before the request is not news to it: start at the oldest held.
  return std::max<uint64_t>({first, info.oldest_seq, 1});
}

// `next` moves past whatever the returned step covers, so calling again continues without gaps or
// repeats. It stays put when nothing that new exists yet, and when an error is thrown.
Step next_step(qrln_pool* pool, uint64_t& next) {
  for (int look = 0;; ++look) {
    qrln_buf buf{};
    qrln_error* err = nullptr;
    if (qrln_pool_get_json(pool, next, &buf, &err) == 0) {
      Step s{Step::Message, next, next, std::string(reinterpret_cast<char*>(buf.data), buf.len)};
      qrln_buf_free(&buf);
      ++next;
      return s;
    }
    const int32_t code = err != nullptr ? err->code : QRLN_ERR_INTERNAL;
    // A damaged message uses up its number, otherwise the reader would meet it again on every
    // call.
    if (code == QRLN_ERR_CORRUPT) {
      Step s{Step::Damaged, next, next, err->message != nullptr ? err->message : ""};
      qrln_error_free(err);
      ++next;
      return s;
    }
    if (code != QRLN_ERR_NOT_FOUND) throw_library_error(err);
    qrln_error_free(err);
    struct qrln_pool_info info{};
    if (qrln_pool_info(pool, &info, &err) != 0) throw_library_error(err);
    if (info.newest_seq < next) return Step{};
    // One step reports the whole gap: next 5 with oldest 9 gives 5 to 8 as dropped and continues
    // at 9.
    if (info.oldest_seq > next) {
      Step s{Step::Dropped, next, info.oldest_seq - 1, {}};
      next = info.oldest_seq;
      return s;
    }
    if (look == 2) {
      // Held by the numbers, yet not there three times: count it as lost rather than spin.
      Step s{Step::Dropped, next, next, {}};
      ++next;
      return s;
    }
    // Evicted between the two looks: look again.
  }
}

}  // namespace qrl::cli
