#include "abi/output.h"

#include <cstring>
#include <string>

#include "abi/fail.h"

namespace qrl::abi {

namespace {

// Enough for the text of a message of about 1 MiB: larger ones give their room back.
constexpr size_t kKeptScratchText = 2u << 20;

std::string& thread_scratch_text() {
  thread_local std::string text;
  return text;
}

}  // namespace

ScratchText::ScratchText() : text_(thread_scratch_text()) { text_.clear(); }

ScratchText::~ScratchText() {
  if (text_.capacity() > kKeptScratchText) std::string().swap(text_);
}

CopiedFrame copy_frame(const FrameRef& frame) {
  CopiedFrame out;
  out.seq = frame.seq;
  out.timestamp_ns = frame.timestamp_ns;
  out.flags = frame.flags;
  out.payload_len = frame.payload.size();
  if (out.payload_len != 0) {
    out.payload.reset(static_cast<uint8_t*>(std::malloc(out.payload_len)));
    if (!out.payload) std::abort();
    std::memcpy(out.payload.get(), frame.payload.data(), out.payload_len);
  }
  return out;
}

int32_t write_text_buf(qrln_buf* out_message, std::string_view text, qrln_error** out_err) {
  if (out_message == nullptr) return fail_usage(out_err, "out_message is null");
  // The caller's buffer holds exactly the text, no slack.
  auto* data = static_cast<uint8_t*>(std::malloc(text.size()));
  if (data == nullptr) std::abort();
  std::memcpy(data, text.data(), text.size());
  out_message->data = data;
  out_message->len = text.size();
  return 0;
}

int32_t write_text_buf(qrln_buf* out_message, TextBuffer& text, qrln_error** out_err) {
  if (out_message == nullptr) return fail_usage(out_err, "out_message is null");
  out_message->len = text.size();
  // An empty buffer is never freed by its caller: it stays here.
  out_message->data = text.size() == 0 ? nullptr : reinterpret_cast<uint8_t*>(text.release());
  return 0;
}

int32_t write_lite3_frame(qrln_lite3_frame* out_frame, CopiedFrame frame, qrln_error** out_err) {
  if (out_frame == nullptr) return fail_usage(out_err, "out_frame is null");
  out_frame->seq = frame.seq;
  out_frame->timestamp_ns = frame.timestamp_ns;
  out_frame->flags = frame.flags;
  out_frame->payload_len = frame.payload_len;
  out_frame->payload = frame.payload.release();
  return 0;
}

}  // namespace qrl::abi
