// Filling the caller's output records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/frame_ref.h"
#include "json/text_buffer.h"
#include "quorlane.h"

namespace qrl::abi {

// A payload copied out of the mapping with the library's allocator, before it is re-checked.
struct CopiedFrame {
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  uint64_t seq = 0;
  uint64_t timestamp_ns = 0;
  uint32_t flags = 0;
  std::unique_ptr<uint8_t, FreeDeleter> payload;
  size_t payload_len = 0;
};

CopiedFrame copy_frame(const FrameRef& frame);

// The text of a JSON read, kept by the thread between calls (up to a bound) so that a read
// allocates once, for the caller's copy. Reads on one thread do not nest.
class ScratchText {
 public:
  ScratchText();
  ~ScratchText();
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  std::string& text() { return text_; }

 private:
  std::string& text_;
};

// Each returns 0, or -1 with a Usage error when the output pointer is NULL.
int32_t write_text_buf(qrln_buf* out_message, std::string_view text, qrln_error** out_err);
// Hands the written text over as it is, without a copy.
int32_t write_text_buf(qrln_buf* out_message, TextBuffer& text, qrln_error** out_err);
int32_t write_lite3_frame(qrln_lite3_frame* out_frame, CopiedFrame frame, qrln_error** out_err);

}  // namespace qrl::abi
