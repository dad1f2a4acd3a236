#include "msg/message_encode.h"

#include <cerrno>

#include "msg/error_causes.h"
#include "json/json_writer.h"
#include "lite3/bridge.h"

namespace qrl {

Result<std::vector<uint8_t>> json_text_to_lite3(std::string_view text, JsonToLite3Fn convert) {
  const size_t n = text.size();
  if (n > kMaxEncodeText) return make_error(ErrorKind::Usage, "lite3 buffer exceeded max size");
  size_t cap = 2 * n < 257 ? 256 : 2 * n;
  for (;;) {
    std::vector<uint8_t> buf(cap);
    size_t used = 0;
    if (convert(text.data(), n, buf.data(), &used, cap) == 0) {
      buf.resize(used < cap ? used : cap);  // shrinking keeps the allocation: no copy
      return buf;
    }
    int err = errno;
    if (err != ENOBUFS) {
      return make_error(ErrorKind::Usage, "failed to encode json as lite3").with_source(OsErrorCause(err));
    }
    if (cap > kMaxEncodeText) return make_error(ErrorKind::Usage, "lite3 buffer exceeded max size");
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
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    return make_error(ErrorKind::Usage, "json contains null").with_source(NulErrorCause(nul));
  }
  return json_text_to_lite3(text, quorlane_lite3_json_dec);
}

}  // namespace qrl
