#include "msg/json_append.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "msg/error_causes.h"
#include "json/json_canonical.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "msg/message_encode.h"
#include "msg/timestamp.h"
#include "lite3/bridge.h"

namespace qrl {

namespace {

// A document is about four times its text; starting at eight times skips the attempts that
// json_text_to_lite3 would make and lose for lack of room.
constexpr size_t kDocPerTextByte = 8;
constexpr std::string_view kHead = "{\"data\":";
// Conversion buffers up to this size are kept by the thread between appends: enough for texts
// of about 1 MiB, whose buffers would otherwise be fresh, faulting pages every time.
constexpr size_t kKeptScratch = 1u << 22;

struct ConvertScratch {
  std::vector<uint8_t> buf;
  size_t dirty = 0;  // bytes at and beyond this are zero
};

ConvertScratch& convert_scratch() {
  thread_local ConvertScratch scratch;
  return scratch;
}

// json_text_to_lite3 with quorlane_lite3_json_dec into the thread's buffer. The first buffer
// size is one that its doubling would reach: a conversion that fails for lack of room at a
// size succeeds, or fails the same way, at a larger one, so skipping sizes it would have passed
// changes no outcome; the largest size tried, and so the size limit, stay the same.
Result<std::span<const uint8_t>> convert(std::string_view text, ConvertScratch& s) {
  const size_t n = text.size();
  if (n > kMaxEncodeText) return text_too_long_error(n);
  size_t cap = 2 * n < 257 ? 256 : 2 * n;
  const size_t want = n * kDocPerTextByte;
  while (cap < want && cap * 2 <= kKeptScratch) cap *= 2;
  for (;;) {
    if (s.buf.size() < cap) {
      s.buf = std::vector<uint8_t>(cap);
      s.dirty = 0;
    } else {
      // Every attempt starts from zeroed bytes, as with a fresh buffer.
      std::memset(s.buf.data(), 0, s.dirty < cap ? s.dirty : cap);
    }
    const size_t dirty_beyond = s.dirty > cap ? s.dirty : 0;
    size_t used = 0;
    const int r = quorlane_lite3_json_dec(text.data(), n, s.buf.data(), &used, cap);
    const int err = errno;
    const size_t written = r == 0 && used < cap ? used : cap;
    s.dirty = dirty_beyond > written ? dirty_beyond : written;
    if (r == 0) return std::span<const uint8_t>(s.buf.data(), written);
    if (err != ENOBUFS) {
      return make_error(ErrorKind::Usage, "failed to encode json as lite3").with_source(OsErrorCause(err));
    }
    if (cap > kMaxEncodeText) return too_large_error(text, cap, quorlane_lite3_json_dec);
    cap *= 2;
  }
}

// Drops a large buffer once the append is over, so that one big message does not pin it.
struct ScratchTrim {
  ConvertScratch& s;
  ~ScratchTrim() {
    if (s.buf.size() > kKeptScratch) {
      std::vector<uint8_t>().swap(s.buf);
      s.dirty = 0;
    }
  }
};

}  // namespace

Result<std::string> read_json_envelope_head(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + 128);
  text.append(kHead);
  if (write_simple_json_canonical(bytes, text)) return text;
  QRLN_TRY_ASSIGN(JsonValue data, read_json_bytes(bytes));
  write_json(data, text);
  return text;
}

Result<AppendedJson> append_json_text_now(Pool& pool, std::string&& head,
                                          const std::vector<std::string>& tags,
                                          Durability durability) {
  // The order of append_json_now: the clock, the encoding's checks, the append, the time text.
  QRLN_TRY_ASSIGN(uint64_t ts, now_ns());
  // The writer starts the text of an object, and only of an object, with a brace.
  if (head.size() <= kHead.size() || head[kHead.size()] != '{') {
    return make_error(ErrorKind::Usage, "data must be object");
  }
  std::string text = std::move(head);
  // The rest of write_message_envelope.
  text.append(",\"meta\":{\"tags\":[");
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) text.push_back(',');
    write_json_string(tags[i], text);
  }
  text.append("]}}");
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    return make_error(ErrorKind::Usage, "json contains null").with_source(NulErrorCause(nul));
  }
  ConvertScratch& scratch = convert_scratch();
  ScratchTrim trim{scratch};
  QRLN_TRY_ASSIGN(std::span<const uint8_t> payload, convert(text, scratch));
  QRLN_TRY_ASSIGN(uint64_t seq, pool.append_with_options(payload, AppendOptions{ts, durability}));
  QRLN_TRY_ASSIGN(std::string time, format_ts(ts));
  // The message text is the envelope, its closing brace replaced by the number and the time.
  text.pop_back();
  text.append(",\"seq\":");
  write_json_u64(seq, text);
  text.append(",\"time\":");
  write_json_string(time, text);
  text.push_back('}');
  return AppendedJson{seq, std::move(text)};
}

}  // namespace qrl
