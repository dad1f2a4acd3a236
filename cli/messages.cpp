// append, get, follow, export and import: the commands that move messages.
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "advice.h"
#include "commands.h"
#include "engine.h"
#include "failure.h"
#include "interrupt.h"
#include "message_view.h"
#include "progress.h"
#include "quorlane.hpp"
#include "text.h"
#include "time_query.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Progress bars appear from this much work on.
constexpr uint64_t kLargeExport = 10000;     // messages
constexpr uint64_t kLargeImport = 4u << 20;  // bytes of input

// Always with a directory: the command finds the default one itself (pool_directory).
Client make_client(const Globals& g) { return Client(pool_directory(g.dir)); }

uint64_t parse_number(const std::string& text, const char* what) {
  std::optional<uint64_t> n = parse_u64(text);
  if (!n)
    throw Failure::usage(std::string("invalid ") + what + " \"" + text + "\": give a whole number");
  return *n;
}

std::optional<uint64_t> parse_optional(const std::optional<std::string>& text, const char* what) {
  if (!text) return std::nullopt;
  return parse_number(*text, what);
}

// The library's failure, with the byte where the JSON text stops being JSON when it says
// "invalid json".
Failure append_failure(const Error& e, const std::string& text) {
  std::string message = e.message();
  if (message == "invalid json") message += json_error_position(text);
  return Failure(static_cast<int32_t>(e.code()), message, e.path());
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Reads lines one by one; getline's failure at the end is not an error, any other is.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

using JsonDocPtr = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

JsonDocPtr parse_json(const std::string& text, yyjson_read_flag flags = 0) {
  return JsonDocPtr(yyjson_read(text.data(), text.size(), flags), yyjson_doc_free);
}

// One exported line back to its data text and tags.
void read_export_line(const std::string& line, std::string& data, std::vector<std::string>& tags) {
  // Numbers stay as written, so that the data is appended exactly as it was exported.
  JsonDocPtr doc = parse_json(line, YYJSON_READ_NUMBER_AS_RAW);
  if (!doc) throw Failure(QRLN_ERR_USAGE, "invalid json" + json_error_position(line));
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) throw Failure(QRLN_ERR_USAGE, "not a JSON object");
  yyjson_val* data_val = yyjson_obj_get(root, "data");
  if (data_val == nullptr) throw Failure(QRLN_ERR_USAGE, "missing data");
  tags.clear();
  yyjson_val* meta = yyjson_obj_get(root, "meta");
  if (meta != nullptr) {
    yyjson_val* tag_list = yyjson_obj_get(meta, "tags");
    if (!yyjson_is_obj(meta) || (tag_list != nullptr && !yyjson_is_arr(tag_list))) {
      throw Failure(QRLN_ERR_USAGE, "meta.tags must be array");
    }
    size_t i, n;
    yyjson_val* t;
    yyjson_arr_foreach(tag_list, i, n, t) {
      if (!yyjson_is_str(t)) throw Failure(QRLN_ERR_USAGE, "meta.tags must be string array");
      tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
  }
  size_t len = 0;
  char* text = yyjson_val_write(data_val, 0, &len);
  if (text == nullptr) throw Failure(QRLN_ERR_USAGE, "invalid json");
  data.assign(text, len);
  free(text);
}

// "message 5 not found" and the numbers the pool does hold, for someone who guessed wrong.
std::string not_held(uint64_t seq, const std::string& path) {
  const std::string text = "message " + std::to_string(seq) + " not found";
  PoolInfo info = read_pool_info(path);
  if (!info.oldest_seq || !info.newest_seq) return text + " (the pool is empty)";
  return text + " (the pool holds " + std::to_string(*info.oldest_seq) + " to " +
         std::to_string(*info.newest_seq) + ")";
}

// The "seq" member of a message's JSON text.
uint64_t message_seq(const std::string& message) {
  JsonDocPtr doc = parse_json(message);
  yyjson_val* seq = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "seq") : nullptr;
  return yyjson_is_uint(seq) ? yyjson_get_uint(seq) : 0;
}

void follow_note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quorlane: follow: %s\n", text.c_str());
  std::fflush(stderr);
}

struct TimeRange {
  uint64_t now_ns = 0;
  std::optional<uint64_t> since_ns;
  std::optional<uint64_t> until_ns;
};

TimeRange parse_time_range(const Selection& selection) {
  TimeRange range;
  range.now_ns = wall_clock_ns();
  if (selection.since_time)
    range.since_ns = parse_time_option(*selection.since_time, "--since-time", range.now_ns);
  if (selection.until_time)
    range.until_ns = parse_time_option(*selection.until_time, "--until-time", range.now_ns);
  return range;
}

// The messages held now, from `since` on, that the selection keeps, up to `max` of them.
void print_held(const std::string& path, std::optional<uint64_t> since,
                std::optional<uint64_t> max, const Selection& selection, const TimeRange& range,
                const OutputForm& form, const quorlane::Filter* where, Progress* progress = nullptr) {
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t printed = 0;
  if (max && *max == 0) return;
  walk_messages(path, since, where, [&](uint64_t, std::string_view json) {
    if (progress) progress->advance();
    if (look_inside) {
      MessageView view(json);
      if (range.until_ns && view.time_ns() > *range.until_ns) return false;
      if (!selection.tags.matches(view.tags())) return true;
      write_line(view.render(form));
    } else {
      write_line(json);
    }
    return !max || ++printed < *max;
  });
}

// The newest `count` messages held now that pass `where` and the tags, oldest first, and the
// newest number held when the walk began (0 for an empty pool).
struct NewestHeld {
  std::vector<std::string> texts;
  uint64_t newest = 0;
};

NewestHeld newest_held(const std::string& path, uint64_t count, const quorlane::Filter* where,
                       const TagFilter& tags) {
  NewestHeld held;
  const PoolInfo info = read_pool_info(path);
  if (!info.newest_seq) return held;
  held.newest = *info.newest_seq;
  if (count == 0) return held;
  // Without filters the newest `count` numbers are the answer; with them, every message held
  // is looked at and the last `count` that pass are kept.
  const bool filtered = where != nullptr || tags.active();
  const uint64_t from = filtered || held.newest < count ? 1 : held.newest - count + 1;
  std::deque<std::string> kept;
  walk_messages(path, from, where, [&](uint64_t seq, std::string_view json) {
    if (!tags.active() || tags.matches(MessageView(json).tags())) {
      if (kept.size() == count) kept.pop_front();
      kept.emplace_back(json);
    }
    return seq < held.newest;
  });
  held.texts.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return held;
}

// get --last N: the newest N messages, oldest first.
int print_last(const Globals& g, const std::string& pool_ref, uint64_t count,
               const OutputForm& form, const quorlane::Filter* where) {
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  for (const std::string& text : newest_held(path, count, where, TagFilter()).texts) {
    write_line(render_message(text, form));
  }
  return kExitOk;
}

// "messages A to B were dropped before they could be read ...", on standard error.
void note_dropped(uint64_t first, uint64_t last) {
  follow_note(first == last ? "message " + std::to_string(first) +
                                  " was dropped before it could be read (the pool is too small "
                                  "for this rate; see quorlane info)"
                            : "messages " + std::to_string(first) + " to " +
                                  std::to_string(last) +
                                  " were dropped before they could be read (the pool is too "
                                  "small for this rate; see quorlane info)");
}

// Whether a line that is not JSON looks like a piece of indented JSON: one object over several
// lines, as jq writes it without -c.
bool looks_indented(const std::string& line) {
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  const std::string rest = line.substr(at);
  return rest == "{" || rest == "[" || rest == "}" || rest == "]" || rest == "}," ||
         rest == "]," || rest[0] == '"';
}

// The input hint for a line that is not JSON.
Failure line_failure(Failure f, const std::string& line, uint64_t n) {
  if (f.message().rfind("invalid json", 0) == 0 && looks_indented(line)) {
    f = Failure(f.code(),
                f.message() + "; the input is one JSON object per line: make it compact first "
                              "(jq -c)",
                f.path(), f.exit_status());
  }
  return f.within("line " + std::to_string(n));
}

// "stored 3 messages (last seq 7)": how far bulk work got, on standard error.
void note_stored(const char* command, const char* verb, uint64_t count, uint64_t last_seq) {
  std::fflush(stdout);
  std::string text = std::string(verb) + " " + std::to_string(count) +
                     (count == 1 ? " message" : " messages");
  if (count > 0) text += " (last seq " + std::to_string(last_seq) + ")";
  std::fprintf(stderr, "quorlane: %s: %s\n", command, text.c_str());
  std::fflush(stderr);
}

// The size of standard input when it is a file, else 0.
uint64_t input_file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

void write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int run_append(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& json, const std::vector<std::string>& tags,
               bool flush, bool quiet) {
  Pool pool = make_client(g).open_pool(pool_ref);
  const Durability durability = flush ? Durability::Flush : Durability::Fast;
  if (json && *json != "-") {
    std::string stored;
    try {
      stored = pool.append_json(*json, tags, durability);
    } catch (const Error& e) {
      throw append_failure(e, *json);
    }
    if (!quiet) write_line(stored);
    return kExitOk;
  }
  // One JSON object per line, as `jq -c` writes them; blank lines carry nothing.
  InterruptWatch watch;
  const uint64_t input_bytes = input_file_size(STDIN_FILENO);
  Progress progress = input_bytes > 0 ? Progress("append", input_bytes, kLargeImport)
                                      : Progress("append", Progress::Counting{"messages stored"},
                                                 kLargeExport);
  uint64_t stored = 0, last_seq = 0;
  std::string line;
  for (uint64_t n = 1; !watch.signal_seen() && read_line(std::cin, line); ++n) {
    progress.advance(input_bytes > 0 ? line.size() + 1 : 0);
    if (blank(line)) continue;
    Appended appended;
    try {
      if (quiet) {
        appended.seq = pool.append_seq(line, tags, durability);
      } else {
        appended = pool.append(line, tags, durability);
      }
    } catch (const Error& e) {
      progress.finish();
      note_stored("append", "stored", stored, last_seq);
      throw line_failure(append_failure(e, line), line, n);
    }
    ++stored;
    last_seq = appended.seq;
    if (input_bytes == 0) progress.advance(1);
    if (!quiet) {
      write_line(appended.json);
      std::fflush(stdout);
    }
  }
  progress.finish();
  if (watch.signal_seen()) {
    note_stored("append", "stored", stored, last_seq);
    return InterruptWatch::exit_status();
  }
  if (std::cin.bad()) throw Failure(QRLN_ERR_IO, "cannot read standard input");
  return kExitOk;
}

int run_get(const Globals& g, const std::string& pool_ref, const std::optional<std::string>& seq_text,
            const std::optional<std::string>& last_text, bool lite3, const OutputForm& form,
            const std::vector<std::string>& where_texts) {
  if (seq_text.has_value() == last_text.has_value()) {
    throw Failure::usage("give either SEQ or --last N");
  }
  if (seq_text && !where_texts.empty()) {
    throw Failure::usage("--where chooses among messages: give it with --last N, not with SEQ");
  }
  const std::optional<quorlane::Filter> where = compile_where(where_texts);
  if (lite3 && isatty(STDOUT_FILENO) == 1) {
    throw Failure::usage("refusing to write lite3 bytes to a terminal: redirect standard output");
  }
  if (last_text) {
    return print_last(g, pool_ref, parse_number(*last_text, "message count"), form,
                      where ? &*where : nullptr);
  }
  const uint64_t seq = parse_number(*seq_text, "sequence number");
  Pool pool = make_client(g).open_pool(pool_ref);
  try {
    if (lite3) {
      Lite3Frame frame = pool.get_lite3(seq);
      std::fwrite(frame.payload.data(), 1, frame.payload.size(), stdout);
    } else {
      write_line(render_message(pool.get_json(seq), form));
    }
  } catch (const Error& e) {
    if (e.code() != ErrorCode::NotFound) throw;
    throw Failure(QRLN_ERR_NOT_FOUND, not_held(seq, resolve_pool_path(g.dir, pool_ref)), e.path());
  }
  return kExitOk;
}

int run_follow(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text,
               const std::optional<std::string>& last_text,
               const std::optional<std::string>& max_text,
               const std::optional<std::string>& timeout_text, const Selection& selection,
               const OutputForm& form, bool only_new, bool strict) {
  std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const std::optional<uint64_t> last = parse_optional(last_text, "message count");
  const std::optional<uint64_t> max = parse_optional(max_text, "message count");
  std::optional<uint64_t> timeout = parse_optional(timeout_text, "timeout");
  const TimeRange range = parse_time_range(selection);
  const std::optional<quorlane::Filter> where_filter = compile_where(selection.where);
  const quorlane::Filter* where = where_filter ? &*where_filter : nullptr;

  Pool pool = make_client(g).open_pool(pool_ref);
  if (range.since_ns) since = std::max(since.value_or(0), pool.find_time_ns(*range.since_ns));
  if (range.until_ns) {
    // No message stamped later than now can be stamped before the end: what is held is all.
    if (*range.until_ns <= range.now_ns) {
      print_held(resolve_pool_path(g.dir, pool_ref), since, max, selection, range, form, where);
      return kExitOk;
    }
    const uint64_t left_ms = (*range.until_ns - range.now_ns + 999999) / 1000000;
    timeout = std::min(timeout.value_or(UINT64_MAX), left_ms);
  }
  uint64_t printed = 0;
  if (last) {
    // As tail -n N -f: the newest N held (that pass the filters), then what comes after them.
    const NewestHeld held =
        newest_held(resolve_pool_path(g.dir, pool_ref), *last, where, selection.tags);
    for (const std::string& text : held.texts) {
      if (max && printed >= *max) return kExitOk;
      write_line(render_message(text, form));
      ++printed;
    }
    std::fflush(stdout);
    since = held.newest + 1;
  }
  // A start below the oldest message held: the numbers in between are gone, as dropped ones.
  uint64_t start_gap_from = since_text && since ? *since : 0;
  StreamOptions options;
  if (since) options.since(*since);
  // With a filter the limit counts only what is printed, so the stream itself is unbounded.
  if (max && !selection.tags.active() && where == nullptr) options.max(*max - printed);
  if (timeout) options.timeout(std::chrono::milliseconds(*timeout));
  options.from_newest(only_new);
  Stream stream = pool.stream(options);
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t dropped = 0;
  bool damaged = false;
  while (!max || printed < *max) {
    std::optional<std::string> message;
    try {
      message = stream.next();
    } catch (const Error& e) {
      // The stream has passed over the damage and goes on after it.
      if (e.code() != ErrorCode::Corrupt || !e.seq()) throw;
      follow_note(e.message() + " (skipped; run quorlane doctor on the pool)");
      damaged = true;
      continue;
    }
    if (!message) break;
    if (start_gap_from != 0) {
      const uint64_t seq = message_seq(*message);
      if (stream.dropped() == 0 && seq > start_gap_from) {
        note_dropped(start_gap_from, seq - 1);
        if (strict) return kExitFailure;
      }
      start_gap_from = 0;
    }
    if (const uint64_t now = stream.dropped(); now != dropped) {
      // The numbers just below this message's were evicted before the stream reached them.
      const uint64_t seq = message_seq(*message), lost = now - dropped;
      dropped = now;
      note_dropped(seq - lost, seq - 1);
      if (strict) return kExitFailure;
    }
    bool passes = true;
    if (where != nullptr) {
      passes = where->matches_json(*message);
    }
    if (look_inside) {
      MessageView view(*message);
      if (range.until_ns && view.time_ns() > *range.until_ns) break;
      if (!passes || !selection.tags.matches(view.tags())) continue;
      write_line(view.render(form));
    } else {
      if (!passes) continue;
      write_line(*message);
    }
    std::fflush(stdout);
    ++printed;
  }
  return damaged ? kExitFailure : kExitOk;
}

int run_export(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text, const Selection& selection,
               const OutputForm& form) {
  std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const TimeRange range = parse_time_range(selection);
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  if (range.since_ns) {
    since = std::max(since.value_or(0), make_client(g).open_pool(pool_ref).find_time_ns(*range.since_ns));
  }
  PoolInfo info = read_pool_info(path);
  uint64_t total = info.message_count;
  if (since && info.oldest_seq && *since > *info.oldest_seq) {
    total = *since > *info.newest_seq ? 0 : *info.newest_seq - *since + 1;
  }
  const std::optional<quorlane::Filter> where = compile_where(selection.where);
  Progress progress("export", total, kLargeExport);
  print_held(path, since, std::nullopt, selection, range, form, where ? &*where : nullptr,
             &progress);
  progress.finish();
  return kExitOk;
}

int run_import(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& file) {
  std::ifstream in_file;
  std::istream* in = &std::cin;
  uint64_t total_bytes = 0;
  if (file && *file != "-") {
    in_file.open(*file, std::ios::binary);
    if (!in_file) {
      int err = errno;
      throw Failure(err == ENOENT   ? QRLN_ERR_NOT_FOUND
                    : err == EACCES ? QRLN_ERR_PERMISSION
                                    : QRLN_ERR_IO,
                    std::string("cannot open the input: ") + std::strerror(err),
                    to_utf8_lossy(*file));
    }
    struct stat st;
    if (stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total_bytes = static_cast<uint64_t>(st.st_size);
    in = &in_file;
  }
  Pool pool = make_client(g).open_pool(pool_ref);
  if (total_bytes == 0 && in == &std::cin) total_bytes = input_file_size(STDIN_FILENO);
  InterruptWatch watch;
  Progress progress = total_bytes > 0 ? Progress("import", total_bytes, kLargeImport)
                                      : Progress("import", Progress::Counting{"messages stored"},
                                                 kLargeExport);
  std::string line, data;
  std::vector<std::string> tags;
  uint64_t imported = 0, last_seq = 0;
  for (uint64_t n = 1; !watch.signal_seen() && read_line(*in, line); ++n) {
    progress.advance(total_bytes > 0 ? line.size() + 1 : 0);
    if (blank(line)) continue;
    try {
      read_export_line(line, data, tags);
      last_seq = pool.append_seq(data, tags);
    } catch (const Failure& f) {
      progress.finish();
      note_stored("import", "stored", imported, last_seq);
      throw line_failure(f, line, n);
    } catch (const Error& e) {
      progress.finish();
      note_stored("import", "stored", imported, last_seq);
      throw line_failure(Failure(static_cast<int32_t>(e.code()), e.message(), e.path()), line, n);
    }
    ++imported;
    if (total_bytes == 0) progress.advance(1);
  }
  progress.finish();
  if (watch.signal_seen()) {
    note_stored("import", "stored", imported, last_seq);
    return InterruptWatch::exit_status();
  }
  if (in->bad()) throw Failure(QRLN_ERR_IO, "cannot read the input");
  note_stored("import", "imported", imported, last_seq);
  return kExitOk;
}

}  // namespace qrl::cli
