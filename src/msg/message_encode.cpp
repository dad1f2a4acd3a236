/*
 * Writes tags and data as envelope text and converts that text to a lite3 document, in a buffer
 * that doubles until the document fits. The converter is passed in, and its errno tells a full
 * buffer from other failures. Texts over the limit are refused before any conversion; a document
 * that outgrows the last buffer is converted once more to find its size for the error.
 */
#include "msg/message_encode.h"

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "msg/error_causes.h"
#include "json/json_writer.h"
#include "lite3/bridge.h"
#include "lite3/lite3.h"

namespace qrl {

Error text_too_long_error(size_t n) {
  return make_error(ErrorKind::Usage, "lite3 buffer exceeded max size: its JSON text (data and tags) is " +
                                          std::to_string(n) + " bytes, the largest is " +
                                          std::to_string(kMaxEncodeText));
}

Error too_large_error(std::string_view text, size_t largest, JsonToLite3Fn convert) {
  // The size is learnt by converting once more into room that no document can outgrow. Only the
  // pages the document touches are ever backed, so this costs what the document would, and
  // only for a message that is refused anyway.
  constexpr size_t kRoom = LITE3_MAX_BUFLEN;
  // Stays empty when the mapping fails or the conversion fails other than by lack of room; the
  // error then gives no size.
  std::string size;
  void* room = ::mmap(nullptr, kRoom, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room != MAP_FAILED) {
    size_t used = 0;
    if (convert(text.data(), text.size(), static_cast<uint8_t*>(room), &used, kRoom) == 0) {
      size = std::to_string(used);
    } else if (errno == ENOBUFS) {
      size = "more than " + std::to_string(kRoom);
    }
    ::munmap(room, kRoom);
  }
  if (size.empty()) return make_error(ErrorKind::Usage, "lite3 buffer exceeded max size");
  return make_error(ErrorKind::Usage, "lite3 buffer exceeded max size: its stored document would be " +
                                          size + " bytes, the largest is " + std::to_string(largest));
}

Result<std::vector<uint8_t>> json_text_to_lite3(std::string_view text, JsonToLite3Fn convert) {
  const size_t n = text.size();
  if (n > kMaxEncodeText) return text_too_long_error(n);
  // A text of 100 or 128 bytes starts at 256, one of 129 at 258. The length check above also keeps
  // 2 * n from overflowing.
  size_t cap = 2 * n < 257 ? 256 : 2 * n;
  for (;;) {
    std::vector<uint8_t> buf(cap);
    size_t used = 0;
    if (convert(text.data(), n, buf.data(), &used, cap) == 0) {
      buf.resize(used < cap ? used : cap);  // shrinking keeps the allocation: no copy
      return buf;
    }
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err != ENOBUFS) {
      return make_error(ErrorKind::Usage, "failed to encode json as lite3").with_source(OsErrorCause(err));
    }
    // Tested before doubling, so the last buffer may exceed kMaxEncodeText but not twice it:
    // starting from 256, 134217728 still doubles to 268435456, and a failure there is final.
    if (cap > kMaxEncodeText) return too_large_error(text, cap, convert);
    cap *= 2;
  }
}

void write_message_envelope(const std::vector<std::string>& tags, const JsonValue& data,
                            std::string& out) {
  out.append("{\"data\":");
  write_json(data, out);
  out.append(",\"meta\":{\"tags\":[");
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json_string(tags[i], out);
  }
  out.append("]}}");
}

Result<std::vector<uint8_t>> encode_message(const std::vector<std::string>& tags,
                                            const JsonValue& data) {
  if (!data.is_object()) return make_error(ErrorKind::Usage, "data must be object");
  std::string text;
  text.reserve(128);
  write_message_envelope(tags, data, text);
  // json_text_to_lite3 needs NUL-free text. Searching the finished envelope covers tags and data
  // together, and the error carries the index of the first NUL.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    return make_error(ErrorKind::Usage, "json contains null").with_source(NulErrorCause(nul));
  }
  return json_text_to_lite3(text, quorlane_lite3_json_dec);
}

}  // namespace qrl
