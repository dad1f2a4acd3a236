// Streams: following a pool as JSON messages or as stored lite3 frames.
#include "abi/fail.h"
#include "abi/handles.h"
#include "abi/output.h"
#include "core/pool_format.h"
#include "msg/message_json.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

namespace {

// Pairs a C flag with its value so that 0 stays usable as a value: has 1 and value 0 give an
// optional holding 0, while has 0 gives nullopt whatever the value is.
std::optional<uint64_t> when(int32_t has, uint64_t value) {
  return has != 0 ? std::optional<uint64_t>(value) : std::nullopt;
}

}  // namespace

extern "C" {

QRLN_API int32_t qrln_stream_open(qrln_pool* pool, uint64_t since_seq, int32_t has_since,
                                  uint64_t max_messages, int32_t has_max, uint64_t timeout_ms,
                                  int32_t has_timeout, qrln_stream** out_stream,
                                  qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (out_stream == nullptr) return fail_usage(out_err, "out_stream is null");
  // from_newest is not among the arguments and keeps the default of StreamOptions;
  // qrln_stream_open_with_options can set it.
  qrl::StreamOptions options;
  options.since = when(has_since, since_seq);
  options.max = when(has_max, max_messages);
  options.timeout_ms = when(has_timeout, timeout_ms);
  auto stream = qrl::Stream::open(pool->shared, options);
  if (!stream.ok()) return fail(out_err, std::move(stream).error());
  *out_stream = new qrln_stream{std::move(stream).value()};
  return 0;
}

QRLN_API void qrln_stream_options_init(qrln_stream_options* options) {
  // With the flags at 0, no start, maximum or timeout counts as given, so a caller fills in only
  // what it needs.
  if (options == nullptr) return;
  *options = qrln_stream_options{0, 0, 0, 0, 0, 0, 0, 0};
}

QRLN_API int32_t qrln_stream_open_with_options(qrln_pool* pool,
                                               const qrln_stream_options* options,
                                               qrln_stream** out_stream, qrln_error** out_err) {
  if (pool == nullptr) return fail_usage(out_err, "pool is null");
  if (options == nullptr) return fail_usage(out_err, "options is null");
  if (out_stream == nullptr) return fail_usage(out_err, "out_stream is null");
  qrl::StreamOptions converted;
  converted.since = when(options->has_since, options->since_seq);
  converted.max = when(options->has_max, options->max_messages);
  converted.timeout_ms = when(options->has_timeout, options->timeout_ms);
  converted.from_newest = options->from_newest != 0;
  auto stream = qrl::Stream::open(pool->shared, converted);
  if (!stream.ok()) return fail(out_err, std::move(stream).error());
  *out_stream = new qrln_stream{std::move(stream).value()};
  return 0;
}

QRLN_API int32_t qrln_stream_dropped(const qrln_stream* stream, uint64_t* out_count) {
  if (stream == nullptr || out_count == nullptr) return -1;
  *out_count = stream->stream.dropped();
  return 0;
}

QRLN_API int32_t qrln_lite3_stream_open(qrln_pool* pool, uint64_t since_seq, int32_t has_since,
                                        uint64_t max_messages, int32_t has_max,
                                        uint64_t timeout_ms, int32_t has_timeout,
                                        qrln_stream** out_stream, qrln_error** out_err) {
  // Both kinds of stream share one handle type and one way of opening; the choice between JSON and
  // stored frames is made by the next function that is called.
  return qrln_stream_open(pool, since_seq, has_since, max_messages, has_max, timeout_ms,
                          has_timeout, out_stream, out_err);
}

QRLN_API int32_t qrln_stream_next(qrln_stream* stream, qrln_buf* out_message,
                                  qrln_error** out_err) {
  if (stream == nullptr) return fail_usage(out_err, "stream is null");
  qrl::TextBuffer text;
  auto written = stream->stream.next([&text](const qrl::FrameRef& f) -> qrl::Result<bool> {
    // Empties the text first, so that a further run of the callback would not add to an earlier
    // one.
    text.resize(0);
    QRLN_TRY(qrl::write_frame_message_json(f, text));
    return true;
  });
  if (!written.ok()) return fail(out_err, std::move(written).error());
  // The result has two layers: a failed one is an error, while a good one without a value means
  // that no message was delivered.
  if (!written->has_value()) return 0;
  // Delivered and counted even when out_message turns out to be NULL.
  if (qrl::abi::write_text_buf(out_message, text, out_err) != 0) return -1;
  return 1;
}

QRLN_API int32_t qrln_lite3_stream_next(qrln_stream* stream, qrln_lite3_frame* out_frame,
                                        qrln_error** out_err) {
  if (stream == nullptr) return fail_usage(out_err, "stream is null");
  // The payload is copied within the callback and owned by the CopiedFrame, which is then moved
  // into write_lite3_frame; a copy that is not handed over is freed with it.
  auto frame = stream->stream.next([](const qrl::FrameRef& f) {
    return qrl::Result<qrl::abi::CopiedFrame>(qrl::abi::copy_frame(f));
  });
  if (!frame.ok()) return fail(out_err, std::move(frame).error());
  if (!frame->has_value()) return 0;
  if (qrl::abi::write_lite3_frame(out_frame, std::move(**frame), out_err) != 0) return -1;
  return 1;
}

QRLN_API void qrln_stream_free(qrln_stream* stream) { delete stream; }

QRLN_API void qrln_lite3_stream_free(qrln_stream* stream) { delete stream; }

QRLN_API int32_t qrln_lite3_stream_next_view(qrln_stream* stream, qrln_lite3_view* out_view,
                                             qrln_error** out_err) {
  if (stream == nullptr) return fail_usage(out_err, "stream is null");
  if (out_view == nullptr) return fail_usage(out_err, "out_view is null");
  auto frame = stream->stream.next_in_place();
  if (!frame.ok()) return fail(out_err, std::move(frame).error());
  if (!frame->has_value()) return 0;
  // f refers into the local result, so its fields are copied to the view, but the payload goes out
  // as a pointer and its bytes stay in the mapping. After reading them in place, a caller can pass
  // the view to qrln_lite3_stream_check to learn whether the frame is still intact.
  const qrl::FrameRef& f = **frame;
  *out_view = qrln_lite3_view{f.seq, f.timestamp_ns, f.flags, f.payload.data(), f.payload.size()};
  return 1;
}

QRLN_API int32_t qrln_lite3_stream_check(qrln_stream* stream, const qrln_lite3_view* view,
                                         qrln_error** out_err) {
  if (stream == nullptr) return fail_usage(out_err, "stream is null");
  if (view == nullptr) return fail_usage(out_err, "view is null");
  // The frame header lies right before the payload, inside this stream's mapping.
  const std::span<const uint8_t> mapping = stream->stream.mapped_bytes();
  // Addresses are compared as integers, since ordering pointers that may belong to different
  // objects has no specified result in C++.
  const auto base = reinterpret_cast<uintptr_t>(mapping.data());
  const auto at = reinterpret_cast<uintptr_t>(view->payload);
  // The order of the tests matters: the first keeps at - base from wrapping, the second does the
  // same for the size left after it. In a mapping of 1000 bytes, a payload at offset 900 with its
  // header before it passes with 100 bytes and is refused with 101. Adding the length to the
  // address instead could overflow for a huge length.
  if (at < base + qrl::kFrameHeaderSize || at - base > mapping.size() ||
      view->payload_len > mapping.size() - (at - base)) {
    return fail_usage(out_err, "view is not of this stream");
  }
  // Only the payload, the sequence number and the derived header offset enter the check; the
  // view's timestamp and flags take no part.
  qrl::FrameRef frame;
  frame.payload = {view->payload, view->payload_len};
  frame.seq = view->seq;
  // Counted from the start of the mapping. It cannot wrap, because the first test above left at
  // least kFrameHeaderSize bytes before the payload.
  frame.header_file_off = at - base - qrl::kFrameHeaderSize;
  return stream->stream.still_intact(frame) ? 1 : 0;
}

}  // extern "C"
