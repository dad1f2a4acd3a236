#include "msg/message_reader.h"

#include <cstring>

#include "core/time_text.h"
#include "json/json_number_text.h"
#include "json/json_written_form.h"

namespace qrl {

namespace {

Error not_a_message() { return make_error(ErrorKind::Usage, "not a message text"); }

// The message text is the envelope's fixed bytes around its four parts, each in the writer's
// form, so one pass over it checks the bytes where they lie and slices the parts out.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(MessageSlices& parts) {
    if (!take("{\"data\":") || p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
    // "data" is a member of the whole text's object: its nesting starts one level down.
    const char* const data = p_;
    p_ = written_json_value_end(p_, end_, 1);
    if (p_ == nullptr) return false;
    parts.data = std::string_view(data, static_cast<size_t>(p_ - data));
    if (!take(",\"meta\":{\"tags\":[")) return false;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        bool escaped;
        std::string_view raw;
        if (!string(raw, escaped)) return false;
        std::string& tag = parts.tags.emplace_back();
        if (escaped) {
          decode_written_json_string(raw, tag);
        } else {
          tag.assign(raw);
        }
        if (p_ == end_) return false;
        if (*p_++ == ']') break;
        if (p_[-1] != ',') return false;
      }
    }
    if (!take("},\"seq\":") || !seq(parts.seq) || !take(",\"time\":")) return false;
    // The time's text has no byte the writer escapes, and reads back to itself.
    bool escaped;
    std::string_view time;
    if (!string(time, escaped) || escaped || !take("}") || p_ != end_) return false;
    const std::optional<uint64_t> ns = parse_ts_text(time);
    if (!ns) return false;
    char again[kTimestampTextMax];
    if (std::string_view(again, format_ts_to(*ns, again)) != time) return false;
    parts.time_ns = *ns;
    parts.time = time;
    return true;
  }

 private:
  // The envelope's bytes, of a size known here, so that the comparison is a few loads.
  template <size_t N>
  bool take(const char (&bytes)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, bytes, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A string in the writer's form; `raw` is what lies between its quotes.
  bool string(std::string_view& raw, bool& escaped) {
    const char* const q = written_json_string_end(p_, end_, escaped);
    if (q == nullptr) return false;
    raw = std::string_view(p_ + 1, static_cast<size_t>(q - 1 - (p_ + 1)));
    p_ = q;
    return true;
  }

  // An unsigned 64-bit integer in decimal, without leading zeros.
  bool seq(uint64_t& n) {
    const char* const digits = p_;
    while (p_ < end_ && is_json_digit(*p_)) ++p_;
    return p_ != digits && (*digits != '0' || p_ - digits == 1) && json_digits_u64(digits, p_, n);
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

Result<MessageSlices> read_message_slices(std::string_view text) {
  MessageSlices slices;
  if (!EnvelopeReader(text).read(slices)) return not_a_message();
  return slices;
}

Result<MessageParts> read_message_text(std::string_view text) {
  QRLN_TRY_ASSIGN(MessageSlices slices, read_message_slices(text));
  MessageParts parts;
  parts.seq = slices.seq;
  parts.time_ns = slices.time_ns;
  parts.time.assign(slices.time);
  parts.tags = std::move(slices.tags);
  parts.data.assign(slices.data);
  return parts;
}

}  // namespace qrl
