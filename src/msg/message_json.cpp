#include "msg/message_json.h"

#include "json/json_sink.h"
#include "json/lite3_json_text.h"
#include "core/time_text.h"
#include "lite3/bridge.h"

namespace qrl {

namespace {

Error corrupt(std::string_view message) { return make_error(ErrorKind::Corrupt, message); }

// Tags are written before data is looked at, as the decoder checks them first, and are kept
// here until the data is out. Per thread, up to a bound, so that most reads allocate nothing
// for them.
constexpr size_t kKeptTagText = 16 * 1024;

std::string& thread_tag_text() {
  thread_local std::string text;
  return text;
}

template <class Buffer>
Status write_message(const FrameRef& frame, std::string& tags, Buffer& out) {
  const std::span<const uint8_t> doc = frame.payload;
  const uint8_t* buf = doc.data();
  const size_t len = doc.size();
  // The text visits members in name order and the document stores them in hash order, so the
  // reads jump about the payload and, when it is not in cache, take their misses one after
  // another. Asking for the whole payload first, in address order, streams it in instead.
  for (size_t i = 0; i < len; i += 64) __builtin_prefetch(buf + i);

  // One lookup for meta's type and place: both fail alike, and a value found has a stored
  // type (never LITE3_TYPE_INVALID).
  size_t meta = 0;
  if (quorlane_lite3_get_val_ofs(buf, len, 0, "meta", &meta) < 0) return corrupt("missing meta");
  if (buf[meta] != LITE3_TYPE_OBJECT) return corrupt("meta is not object");
  size_t tags_at = 0;
  if (quorlane_lite3_get_val_ofs(buf, len, meta, "tags", &tags_at) < 0) return corrupt("missing meta.tags");

  // The tags array reads back as strings exactly when its elements are strings or bytes
  // values (Base64 text), and is then written as they are.
  Lite3JsonShape shape;
  if (!write_lite3_json(doc, tags_at, tags, &shape)) return corrupt("failed to decode lite3");
  if (!shape.is_array) return corrupt("meta.tags must be array");
  if (!shape.all_strings) return corrupt("meta.tags must be string array");

  size_t data_at = 0;
  if (quorlane_lite3_get_val_ofs(buf, len, 0, "data", &data_at) < 0) return corrupt("missing data");
  out.append(std::string_view("{\"data\":"));
  if (!write_lite3_json(doc, data_at, out)) return corrupt("failed to decode lite3");
  char time[kTimestampTextMax];
  const size_t time_len = format_ts_to(frame.timestamp_ns, time);

  JsonSink<Buffer> sink(out);
  sink.put(",\"meta\":{\"tags\":", 16);
  sink.put(tags.data(), tags.size());
  sink.put("},\"seq\":", 8);
  put_json_int(sink, frame.seq);
  sink.put(",\"time\":", 8);
  put_json_string(sink, std::string_view(time, time_len));
  sink.put('}');
  return ok_status();
}

template <class Buffer>
Status write_frame_into(const FrameRef& frame, Buffer& out) {
  std::string& tags = thread_tag_text();
  tags.clear();
  const size_t old_size = out.size();
  // The text is rarely longer than the stored document: room for it at once saves the copies
  // (and, for large texts, the fresh pages) of growing step by step.
  out.reserve(old_size + frame.payload.size() + 128);
  Status written = write_message(frame, tags, out);
  if (!written.ok()) out.resize(old_size);
  if (tags.capacity() > kKeptTagText) std::string().swap(tags);
  return written;
}

}  // namespace

Status write_frame_message_json(const FrameRef& frame, std::string& out) {
  return write_frame_into(frame, out);
}

Status write_frame_message_json(const FrameRef& frame, TextBuffer& out) {
  return write_frame_into(frame, out);
}

}  // namespace qrl
