// Feeds the input as a stored payload to the message text written straight from the frame and
// to the pipeline it replaces (message_from_frame, then write_message_json): both must give the
// same text, or fail with the same kind and message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msg/message_decode.h"
#include "msg/message_json.h"
#include "msg/message_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past the payload is caught.
  const std::vector<uint8_t> payload(data, data + size);
  qrl::FrameRef frame;
  frame.payload = payload;
  frame.seq = 42;
  frame.timestamp_ns = 1700000000123456789ull;

  qrl::Result<qrl::Message> want = qrl::message_from_frame(frame);
  std::string got;
  qrl::Status direct = qrl::write_frame_message_json(frame, got);
  if (want.ok() != direct.ok()) {
    std::fprintf(stderr, "one path failed: reference %s, direct %s\n",
                 want.ok() ? "ok" : want.error().message().value_or("").c_str(),
                 direct.ok() ? "ok" : direct.error().message().value_or("").c_str());
    std::abort();
  }
  if (!want.ok()) {
    if (want.error().kind() != direct.error().kind() || want.error().message() != direct.error().message()) {
      std::fprintf(stderr, "different errors: %s / %s\n", want.error().message().value_or("").c_str(),
                   direct.error().message().value_or("").c_str());
      std::abort();
    }
    return 0;
  }
  std::string text;
  qrl::write_message_json(*want, text);
  if (text != got) {
    std::fprintf(stderr, "different text:\n%s\n%s\n", text.c_str(), got.c_str());
    std::abort();
  }
  return 0;
}
