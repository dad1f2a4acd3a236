// Durable consumers: argument tests and record conversions over qrl::Consumer.
#include <cstdlib>
#include <cstring>
#include <new>

#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "msg/message_json.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {

// Tests the C arguments, turns option records into qrl::ConsumerOptions, calls the qrl::Consumer
// inside the handle and copies its results into C records. A handle comes from open_consumer and
// ends in qrln_consumer_free. The two next functions return 1 with a message, 0 without one and -1
// on failure; the other int32_t entry points return 0 or -1. The acknowledgement wait and the nak
// delay cross the interface in milliseconds and are nanoseconds inside.
constexpr uint64_t kNsPerMs = 1000000;

// Saturates where the product would wrap: 18446744073709 ms is still multiplied, while
// 18446744073710 ms becomes UINT64_MAX. A huge wait thus stays huge and doesn't turn into a short
// one.
uint64_t ms_to_ns(uint64_t ms) { return ms > UINT64_MAX / kNsPerMs ? UINT64_MAX : ms * kNsPerMs; }

qrl::ConsumerOptions convert(const qrln_consumer_options& o) {
  qrl::ConsumerOptions out;
  // Values outside 0 to 3 all become 255, so that -1 or 4 can't pass for one of the four start
  // codes after the cast.
  out.start = static_cast<qrl::ConsumerStart>(o.start < 0 || o.start > 3 ? 255 : o.start);
  out.start_value = o.start_value;
  out.ack_wait_ns = ms_to_ns(o.ack_wait_ms);
  out.max_deliver = o.max_deliver;
  out.max_ack_pending = o.max_ack_pending;
  // The same mapping as for start, with 0 and 1 as the accepted range.
  out.ack_policy = static_cast<qrl::AckPolicy>(o.ack_policy < 0 || o.ack_policy > 1 ? 255 : o.ack_policy);
  return out;
}

void fill_info(const qrl::ConsumerInfo& in, struct qrln_consumer_info& out) {
  // Zeroing first also supplies the terminator of the name: at most sizeof out.name - 1 bytes are
  // copied over it, so a longer name is cut and the last byte stays 0.
  std::memset(&out, 0, sizeof out);
  std::memcpy(out.name, in.name.data(), std::min(in.name.size(), sizeof out.name - 1));
  out.start = static_cast<int32_t>(in.options.start);
  out.start_value = in.options.start_value;
  // The division rounds down, so a wait of 1500000 ns is reported as 1 ms.
  out.ack_wait_ms = in.options.ack_wait_ns / kNsPerMs;
  out.max_deliver = static_cast<uint32_t>(in.options.max_deliver);
  out.max_ack_pending = static_cast<uint32_t>(in.options.max_ack_pending);
  out.ack_policy = static_cast<int32_t>(in.options.ack_policy);
  out.created_ns = in.created_ns;
  out.claim_seq = in.claim_seq;
  out.ack_floor = in.ack_floor;
  out.pending = in.pending;
  out.lag = in.lag;
  out.delivered = in.delivered;
  out.acked = in.acked;
  out.redelivered = in.redelivered;
  out.lost = in.lost;
  out.terminated = in.terminated;
  // The flag tells an age of 0 ms from no age at all, since both leave 0 in oldest_pending_age_ms.
  out.has_oldest_pending_age = in.oldest_pending_age_ms.has_value();
  out.oldest_pending_age_ms = in.oldest_pending_age_ms.value_or(0);
}

std::optional<qrl::Consumer::Clock::time_point> deadline_of(uint64_t timeout_ms, int32_t has_timeout) {
  // A zero has_timeout means no deadline, and timeout_ms is ignored. A timeout of 0 with the flag
  // set is different: its deadline is the current time.
  if (has_timeout == 0) return std::nullopt;
  return qrl::Consumer::Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, INT64_MAX / 1000000));
}

template <class T>
void fill_delivery(qrln_delivery* out, const qrl::Delivered<T>& d) {
  // The delivery record is optional, so both next functions can pass their pointer on untested.
  if (out == nullptr) return;
  *out = qrln_delivery{d.seq, d.deliveries, d.lost.count, d.lost.first, d.lost.last};
}

// Shared by create and open. must_be_new selects Consumer::create, and create_if_missing then
// plays no part.
int32_t open_consumer(qrln_pool* pool, const char* name, const qrln_consumer_options* options,
                      bool create_if_missing, bool must_be_new, qrln_consumer** out_consumer,
                      qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (name == nullptr) return fail_usage(out_err, "name is null");
  if (out_consumer == nullptr) return fail_usage(out_err, "out_consumer is null");
  // Starts from the defaults of qrl::ConsumerOptions, which remain in force when options is null.
  qrl::ConsumerOptions converted;
  if (options != nullptr) converted = convert(*options);
  auto consumer = must_be_new ? qrl::Consumer::create(pool->pool, name, converted)
                              : qrl::Consumer::open(pool->pool, name, create_if_missing ? &converted : nullptr);
  if (!consumer.ok()) return fail(out_err, std::move(consumer).error());
  *out_consumer = new qrln_consumer{std::move(consumer).value()};
  return 0;
}

}  // namespace

extern "C" {

QRLN_API void qrln_consumer_options_init(qrln_consumer_options* options) {
  if (options == nullptr) return;
  // The acknowledgement wait and the pending limit are read from a default ConsumerOptions, so a
  // change of those defaults shows up here without an edit.
  const qrl::ConsumerOptions d;
  *options = qrln_consumer_options{QRLN_START_OLDEST, 0, d.ack_wait_ns / kNsPerMs, 0,
                                   static_cast<uint32_t>(d.max_ack_pending), QRLN_ACK_EXPLICIT};
}

QRLN_API int32_t qrln_consumer_create(qrln_pool* pool, const char* name,
                                      const qrln_consumer_options* options,
                                      qrln_consumer** out_consumer, qrln_error** out_err) {
  // Null options are reported only once pool and name are known to be present. This keeps the
  // order of the errors: with both pool and options null, open_consumer reports the pool.
  if (pool != nullptr && name != nullptr && options == nullptr) {
    return fail_usage(out_err, "options is null");
  }
  return open_consumer(pool, name, options, true, true, out_consumer, out_err);
}

// Unlike create, this accepts null options; with create_if_missing set, a missing consumer is then
// opened with the defaults.
QRLN_API int32_t qrln_consumer_open(qrln_pool* pool, const char* name,
                                    const qrln_consumer_options* options,
                                    int32_t create_if_missing, qrln_consumer** out_consumer,
                                    qrln_error** out_err) {
  return open_consumer(pool, name, options, create_if_missing != 0, false, out_consumer, out_err);
}

QRLN_API int32_t qrln_consumer_delete(qrln_pool* pool, const char* name, qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (name == nullptr) return fail_usage(out_err, "name is null");
  auto removed = qrl::Consumer::remove(pool->pool, name);
  if (!removed.ok()) return fail(out_err, std::move(removed).error());
  return 0;
}

QRLN_API int32_t qrln_consumer_list(qrln_pool* pool, struct qrln_consumer_info** out_infos,
                                    size_t* out_count, qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (out_infos == nullptr) return fail_usage(out_err, "out_infos is null");
  if (out_count == nullptr) return fail_usage(out_err, "out_count is null");
  auto all = qrl::Consumer::list(pool->pool);
  if (!all.ok()) return fail(out_err, std::move(all).error());
  // An empty list is handed out as a null array with a count of 0. The outputs are written only
  // after every record is filled, so a failed listing leaves them alone.
  struct qrln_consumer_info* infos = nullptr;
  if (!all->empty()) {
    infos = static_cast<struct qrln_consumer_info*>(std::calloc(all->size(), sizeof(struct qrln_consumer_info)));
    if (infos == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < all->size(); ++i) fill_info((*all)[i], infos[i]);
  }
  *out_infos = infos;
  *out_count = all->size();
  return 0;
}

// One free is enough because the records lie in a single block and hold their names inline; the
// null of an empty list is accepted too.
QRLN_API void qrln_consumer_info_list_free(struct qrln_consumer_info* infos) { std::free(infos); }

QRLN_API int32_t qrln_consumer_next(qrln_consumer* consumer, uint64_t timeout_ms,
                                    int32_t has_timeout, qrln_buf* out_message,
                                    qrln_delivery* out_delivery, qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  // Tested before next runs, so no message is taken for a caller who has nowhere to put it.
  if (out_message == nullptr) return fail_usage(out_err, "out_message is null");
  qrl::abi::ScratchText scratch;
  std::string& text = scratch.text();
  auto got = consumer->consumer.next(deadline_of(timeout_ms, has_timeout),
                                     [&text](const qrl::FrameRef& f) -> qrl::Result<bool> {
                                       // The scratch text is emptied at each run of the callback,
                                       // so the text handed out comes from one frame only.
                                       text.clear();
                                       QRLN_TRY(qrl::write_frame_message_json(f, text));
                                       return true;
                                     });
  if (!got.ok()) return fail(out_err, std::move(got).error());
  // No message arrived: the result is 0, and out_message and out_delivery keep what they held.
  if (!got->has_value()) return 0;
  if (qrl::abi::write_text_buf(out_message, text, out_err) != 0) return -1;
  fill_delivery(out_delivery, **got);
  return 1;
}

QRLN_API int32_t qrln_consumer_next_lite3(qrln_consumer* consumer, uint64_t timeout_ms,
                                          int32_t has_timeout, qrln_lite3_frame* out_frame,
                                          qrln_delivery* out_delivery, qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  if (out_frame == nullptr) return fail_usage(out_err, "out_frame is null");
  // The frame is copied inside the callback, so the payload no longer depends on it once next
  // returns. The copy then moves into out_frame, whose owner releases it with
  // qrln_lite3_frame_free.
  auto got = consumer->consumer.next(deadline_of(timeout_ms, has_timeout), [](const qrl::FrameRef& f) {
    return qrl::Result<qrl::abi::CopiedFrame>(qrl::abi::copy_frame(f));
  });
  if (!got.ok()) return fail(out_err, std::move(got).error());
  if (!got->has_value()) return 0;
  fill_delivery(out_delivery, **got);
  if (qrl::abi::write_lite3_frame(out_frame, std::move((*got)->value), out_err) != 0) return -1;
  return 1;
}

QRLN_API int32_t qrln_consumer_ack(qrln_consumer* consumer, uint64_t seq, qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  auto done = consumer->consumer.ack(seq);
  if (!done.ok()) return fail(out_err, std::move(done).error());
  return 0;
}

QRLN_API int32_t qrln_consumer_ack_upto(qrln_consumer* consumer, uint64_t seq,
                                        qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  auto done = consumer->consumer.ack_upto(seq);
  if (!done.ok()) return fail(out_err, std::move(done).error());
  return 0;
}

QRLN_API int32_t qrln_consumer_nak(qrln_consumer* consumer, uint64_t seq, uint64_t delay_ms,
                                   qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  // Uses the saturating conversion, so a very large delay is capped at UINT64_MAX ns and doesn't
  // wrap to a short one.
  auto done = consumer->consumer.nak(seq, ms_to_ns(delay_ms));
  if (!done.ok()) return fail(out_err, std::move(done).error());
  return 0;
}

QRLN_API int32_t qrln_consumer_info(qrln_consumer* consumer, struct qrln_consumer_info* out_info,
                                    qrln_error** out_err) {
  if (consumer == nullptr) return fail_usage(out_err, "consumer is null");
  if (out_info == nullptr) return fail_usage(out_err, "out_info is null");
  auto info = consumer->consumer.info();
  if (!info.ok()) return fail(out_err, std::move(info).error());
  // fill_info overwrites the whole record, so the caller needn't clear it first; on failure it is
  // left untouched.
  fill_info(*info, *out_info);
  return 0;
}

// Deleting a null handle does nothing.
QRLN_API void qrln_consumer_free(qrln_consumer* consumer) { delete consumer; }

}  // extern "C"
