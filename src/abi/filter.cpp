// The data filter over the C interface.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "abi/c_text.h"
#include "abi/fail.h"
#include "msg/filter.h"
#include "quorlane.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

// Compiles a list of expressions into a filter and tests documents or message texts against it.
// qrln_filter_compile builds the handle, the three test functions read it through a const pointer,
// and qrln_filter_free ends it. Every test passes through tested, which folds match, no match and
// failure into one integer.
struct qrln_filter {
  qrl::Filter filter;
};

namespace {

// Returns 1 for a match, 0 for none and -1 with an error record on failure, so a caller must not
// take any nonzero result for a match.
int32_t tested(qrl::Result<bool> r, qrln_error** out_err) {
  if (!r.ok()) return fail(out_err, std::move(r).error());
  return r.value() ? 1 : 0;
}

}  // namespace

extern "C" {

QRLN_API int32_t qrln_filter_compile(const char* const* exprs, size_t exprs_len,
                                     qrln_filter** out_filter, qrln_error** out_err) {
  if (out_filter == nullptr) return fail_usage(out_err, "out_filter is null");
  // A null array is accepted when exprs_len is 0; the filter is then compiled from an empty list.
  if (exprs == nullptr && exprs_len != 0) return fail_usage(out_err, "exprs is null");
  std::vector<std::string_view> texts;
  texts.reserve(exprs_len);
  for (size_t i = 0; i < exprs_len; ++i) {
    if (exprs[i] == nullptr) return fail_usage(out_err, "exprs contains null");
    // The view points into the caller's string, which must stay unchanged until compile returns.
    std::string_view t(exprs[i], std::strlen(exprs[i]));
    if (!qrl::abi::is_utf8(t)) return fail_usage(out_err, "exprs invalid UTF-8");
    texts.push_back(t);
  }
  qrl::Result<qrl::Filter> f = qrl::Filter::compile(texts);
  if (!f.ok()) return fail(out_err, std::move(f).error());
  *out_filter = new qrln_filter{std::move(f).value()};
  return 0;
}

QRLN_API int32_t qrln_filter_test_lite3(const qrln_filter* filter, const uint8_t* lite3_bytes,
                                        size_t lite3_len, qrln_error** out_err) {
  if (filter == nullptr) return fail_usage(out_err, "filter is null");
  // Null bytes with length 0 pass as an empty document, and the filter decides what that gives.
  if (lite3_bytes == nullptr && lite3_len != 0) return fail_usage(out_err, "lite3_bytes is null");
  return tested(filter->filter.matches_document({lite3_bytes, lite3_len}), out_err);
}

QRLN_API int32_t qrln_filter_test_frame(const qrln_filter* filter, const qrln_lite3_frame* frame,
                                        qrln_error** out_err) {
  if (filter == nullptr) return fail_usage(out_err, "filter is null");
  if (frame == nullptr) return fail_usage(out_err, "frame is null");
  // A null payload counts as length 0 whatever payload_len says, so the span never claims bytes
  // behind a null pointer.
  const size_t len = frame->payload == nullptr ? 0 : frame->payload_len;
  return tested(filter->filter.matches_document({frame->payload, len}), out_err);
}

QRLN_API int32_t qrln_filter_test_json(const qrln_filter* filter, const uint8_t* json_bytes,
                                       size_t json_len, qrln_error** out_err) {
  if (filter == nullptr) return fail_usage(out_err, "filter is null");
  // Null is refused here even when json_len is 0, unlike in the lite3 test.
  if (json_bytes == nullptr) return fail_usage(out_err, "json_bytes is null");
  std::string_view text(reinterpret_cast<const char*>(json_bytes), json_len);
  if (!qrl::abi::is_utf8(text)) return fail_usage(out_err, "invalid json utf-8");
  return tested(filter->filter.matches_message_json(text), out_err);
}

QRLN_API void qrln_filter_free(qrln_filter* filter) { delete filter; }

}  // extern "C"
