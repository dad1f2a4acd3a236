// append, get, follow, export and import: the commands that move messages.
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "advice.h"
#include "commands.h"
#include "engine.h"
#include "failure.h"
#include "lock_holder.h"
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

// Turns text that parse_u64 rejects into a usage failure; `what` names the value in the message,
// as in: invalid timeout "x": give a whole number.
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
  // getline removes the newline and one trailing carriage return goes here, so CRLF input reads
  // like LF input. A last line without a newline is still returned. Since false means either the
  // end or a read error, callers check bad() after their loop.
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

using JsonDocPtr = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

// The pointer is null when the text does not parse, so callers test it before use. Values taken
// from the document point into it and are valid only while this pointer lives.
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
  // The caller passes the same vector for each line; without the clear, a line without tags would
  // inherit those of the line before.
  tags.clear();
  yyjson_val* meta = yyjson_obj_get(root, "meta");
  if (meta != nullptr) {
    // yyjson_obj_get returns null for a value that is not an object, so this look-up may come
    // before the check of `meta` itself. A `meta` without tags is accepted.
    yyjson_val* tag_list = yyjson_obj_get(meta, "tags");
    if (!yyjson_is_obj(meta) || (tag_list != nullptr && !yyjson_is_arr(tag_list))) {
      throw Failure(QRLN_ERR_USAGE, "meta.tags must be array");
    }
    size_t i, n;
    yyjson_val* t;
    // With a null `tag_list` the loop runs zero times, so absent tags leave the vector empty.
    // Lengths are passed along so that a tag with an embedded zero byte is kept whole.
    yyjson_arr_foreach(tag_list, i, n, t) {
      if (!yyjson_is_str(t)) throw Failure(QRLN_ERR_USAGE, "meta.tags must be string array");
      tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
  }
  size_t len = 0;
  // With no allocator given, yyjson takes the buffer from malloc, and the caller must free it. The
  // length is needed because the text is copied by size.
  char* text = yyjson_val_write(data_val, 0, &len);
  if (text == nullptr) throw Failure(QRLN_ERR_USAGE, "invalid json");
  data.assign(text, len);
  free(text);
}

// "message 5 not found" and the numbers the pool does hold, for someone who guessed wrong.
std::string not_held(uint64_t seq, const std::string& path) {
  const std::string text = "message " + std::to_string(seq) + " not found";
  // The pool is read after the failed look-up, so the range tells what is held now, which may have
  // moved on since then if others are writing.
  PoolInfo info = read_pool_info(path);
  if (!info.oldest_seq || !info.newest_seq) return text + " (the pool is empty)";
  return text + " (the pool holds " + std::to_string(*info.oldest_seq) + " to " +
         std::to_string(*info.newest_seq) + ")";
}

// The "seq" member of a message's JSON text.
uint64_t message_seq(const std::string& message) {
  // Gives 0 when the text does not parse or "seq" is missing or not an unsigned integer; the
  // yyjson calls accept the null value that these cases pass along.
  JsonDocPtr doc = parse_json(message);
  yyjson_val* seq = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "seq") : nullptr;
  return yyjson_is_uint(seq) ? yyjson_get_uint(seq) : 0;
}

// Standard output is flushed before the note is written, so that where both streams go to the same
// place the note comes after the messages already printed.
void follow_note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quorlane: follow: %s\n", text.c_str());
  std::fflush(stderr);
}

// The clock is read once, so that both options are worked out from the same instant and run_follow
// later compares the end with that instant too. An unset bound means no limit on that side.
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
                const OutputForm& form, Progress* progress = nullptr) {
  // Parsing is skipped unless a filter, an end time or a changed form needs it; otherwise the text
  // goes out as received.
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t printed = 0;
  // The callback tests the limit only after printing a message, so a limit of zero has to be
  // caught before the walk.
  if (max && *max == 0) return;
  walk_messages(path, since, [&](uint64_t, std::string_view json) {
    // Counted before any filter, since the export total covers the messages to walk, not those
    // that match.
    if (progress) progress->advance();
    if (look_inside) {
      MessageView view(json);
      // Returning false ends the walk at the first message past the end time; returning true on a
      // tag mismatch only skips that one.
      if (range.until_ns && view.time_ns() > *range.until_ns) return false;
      if (!selection.tags.matches(view.tags())) return true;
      write_line(view.render(form));
    } else {
      write_line(json);
    }
    // Only printed messages reach this count, as filtered ones have returned above. With a limit
    // of 3 the third message makes the test 3 < 3 and the walk stops.
    return !max || ++printed < *max;
  });
}

// get --last N: the newest N messages, oldest first.
int print_last(const Globals& g, const std::string& pool_ref, uint64_t count,
               const OutputForm& form) {
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  const PoolInfo info = read_pool_info(path);
  if (!info.newest_seq || count == 0) return kExitOk;
  // With newest 100 and count 10 this gives 91, so 91 to 100 are ten messages. A count above the
  // newest number starts from 1, which keeps the unsigned subtraction from wrapping round.
  const uint64_t from = *info.newest_seq >= count ? *info.newest_seq - count + 1 : 1;
  walk_messages(path, from, [&](uint64_t seq, std::string_view json) {
    write_line(render_message(json, form));
    // The end is the newest number read before the walk, so messages appended meanwhile do not
    // lengthen the output.
    return seq < *info.newest_seq;
  });
  return kExitOk;
}

}  // namespace

// Writes by length, so the view needs no terminating zero. Nothing is flushed here; commands whose
// readers wait for each line flush after the call.
void write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int run_append(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& json, const std::vector<std::string>& tags,
               bool flush, bool quiet) {
  Pool pool = make_client(g).open_pool(pool_ref);
  LockWaitNotice notice(resolve_pool_path(g.dir, pool_ref));
  const Durability durability = flush ? Durability::Flush : Durability::Fast;
  const auto append = [&](const std::string& data) {
    return with_lock_notice(notice, [&] { return pool.append_json(data, tags, durability); });
  };
  // A lone "-" means the same as no argument: read the messages from standard input.
  if (json && *json != "-") {
    std::string stored;
    try {
      stored = append(*json);
    } catch (const Error& e) {
      throw append_failure(e, *json);
    }
    if (!quiet) write_line(stored);
    return kExitOk;
  }
  // One JSON object per line, as `jq -c` writes them; blank lines carry nothing.
  std::string line;
  // `n` advances on blank lines too, so the number in a failure is the line's place in the input.
  // The first failure ends the command, and lines appended before it stay in the pool.
  for (uint64_t n = 1; read_line(std::cin, line); ++n) {
    if (blank(line)) continue;
    std::string stored;
    try {
      stored = append(line);
    } catch (const Error& e) {
      throw append_failure(e, line).within("line " + std::to_string(n));
    }
    if (!quiet) {
      write_line(stored);
      // Flushed for each line, so that a program feeding this command through pipes sees a stored
      // message before it sends the next.
      std::fflush(stdout);
    }
  }
  if (std::cin.bad()) throw Failure(QRLN_ERR_IO, "cannot read standard input");
  return kExitOk;
}

int run_get(const Globals& g, const std::string& pool_ref, const std::optional<std::string>& seq_text,
            const std::optional<std::string>& last_text, bool lite3, const OutputForm& form) {
  // The two are equal when both are given or neither is. Past this check exactly one is set, which
  // is why `seq_text` is read below without a test.
  if (seq_text.has_value() == last_text.has_value()) {
    throw Failure::usage("give either SEQ or --last N");
  }
  if (lite3 && isatty(STDOUT_FILENO) == 1) {
    throw Failure::usage("refusing to write lite3 bytes to a terminal: redirect standard output");
  }
  if (last_text) return print_last(g, pool_ref, parse_number(*last_text, "message count"), form);
  const uint64_t seq = parse_number(*seq_text, "sequence number");
  Pool pool = make_client(g).open_pool(pool_ref);
  try {
    if (lite3) {
      Lite3Frame frame = pool.get_lite3(seq);
      // The payload is binary, so it goes out by size and with no newline added.
      std::fwrite(frame.payload.data(), 1, frame.payload.size(), stdout);
    } else {
      write_line(render_message(pool.get_json(seq), form));
    }
  } catch (const Error& e) {
    // Only a missing message is reworded with the range the pool holds; other errors pass on
    // unchanged.
    if (e.code() != ErrorCode::NotFound) throw;
    throw Failure(QRLN_ERR_NOT_FOUND, not_held(seq, resolve_pool_path(g.dir, pool_ref)), e.path());
  }
  return kExitOk;
}

// An end time that has already passed needs no stream: what is held is printed and the command
// returns. Otherwise the end time becomes a timeout, and the loop takes messages from a stream
// until the limit, the end time, the end of the stream or, with `strict`, a gap.
int run_follow(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text,
               const std::optional<std::string>& max_text,
               const std::optional<std::string>& timeout_text, const Selection& selection,
               const OutputForm& form, bool only_new, bool strict) {
  std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const std::optional<uint64_t> max = parse_optional(max_text, "message count");
  std::optional<uint64_t> timeout = parse_optional(timeout_text, "timeout");
  const TimeRange range = parse_time_range(selection);

  Pool pool = make_client(g).open_pool(pool_ref);
  // With both a sequence number and a start time the later start wins: 50 and a time that falls on
  // 80 start at 80.
  if (range.since_ns) since = std::max(since.value_or(0), pool.find_time_ns(*range.since_ns));
  if (range.until_ns) {
    // No message stamped later than now can be stamped before the end: what is held is all.
    if (*range.until_ns <= range.now_ns) {
      print_held(resolve_pool_path(g.dir, pool_ref), since, max, selection, range, form);
      return kExitOk;
    }
    // The branch above returned for ends not after now, so the subtraction cannot wrap. Rounding
    // up keeps a small rest from becoming zero: 1 ns gives 1 ms and 1500000 ns give 2 ms. An
    // explicit timeout stays if it is shorter.
    const uint64_t left_ms = (*range.until_ns - range.now_ns + 999999) / 1000000;
    timeout = std::min(timeout.value_or(UINT64_MAX), left_ms);
  }
  StreamOptions options;
  if (since) options.since(*since);
  // With a tag filter the limit counts only what is printed, so the stream itself is unbounded.
  if (max && !selection.tags.active()) options.max(*max);
  if (timeout) options.timeout(std::chrono::milliseconds(*timeout));
  options.from_newest(only_new);
  Stream stream = pool.stream(options);
  const bool look_inside = selection.tags.active() || range.until_ns || !form.plain();
  uint64_t printed = 0;
  uint64_t dropped = 0;
  bool damaged = false;
  // With a tag filter this test is what enforces the limit; it also ends the loop at once for a
  // limit of zero.
  while (!max || printed < *max) {
    std::optional<std::string> message;
    try {
      message = stream.next();
    } catch (const Error& e) {
      // The stream has passed over the damage and goes on after it.
      if (e.code() != ErrorCode::Corrupt || !e.seq()) throw;
      follow_note(e.message() + " (skipped; run quorlane doctor on the pool)");
      // Following goes on, but the damage is remembered so that the exit status still reports it.
      damaged = true;
      continue;
    }
    if (!message) break;
    // dropped() is a running total, so the difference from the last value seen is the size of this
    // gap. If it goes from 0 to 4 as message 20 arrives, the note names 16 to 19.
    if (const uint64_t now = stream.dropped(); now != dropped) {
      // The numbers just below this message's were evicted before the stream reached them.
      const uint64_t seq = message_seq(*message), lost = now - dropped;
      dropped = now;
      follow_note(lost == 1 ? "message " + std::to_string(seq - 1) +
                                  " was dropped before it could be read (the pool is too small "
                                  "for this rate; see quorlane info)"
                            : "messages " + std::to_string(seq - lost) + " to " +
                                  std::to_string(seq - 1) +
                                  " were dropped before they could be read (the pool is too "
                                  "small for this rate; see quorlane info)");
      // Strict mode leaves before printing the message that revealed the gap, so the output ends
      // at the last message before it.
      if (strict) return kExitFailure;
    }
    if (look_inside) {
      MessageView view(*message);
      if (range.until_ns && view.time_ns() > *range.until_ns) break;
      if (!selection.tags.matches(view.tags())) continue;
      write_line(view.render(form));
    } else {
      write_line(*message);
    }
    // Flushed for each message, because the next one may be long in coming and a pipe would
    // otherwise hold this one back.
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
    // The pool handle is a temporary used just for the time look-up and gone when the statement
    // ends; the walk below works from the path.
    since = std::max(since.value_or(0), make_client(g).open_pool(pool_ref).find_time_ns(*range.since_ns));
  }
  PoolInfo info = read_pool_info(path);
  uint64_t total = info.message_count;
  // A start after the oldest message shortens the total: with 100 to 200 held, 150 gives 51 and
  // 250 gives 0. A start at or before the oldest keeps the full count. Filters are not allowed
  // for, matching how print_held advances the bar.
  if (since && info.oldest_seq && *since > *info.oldest_seq) {
    total = *since > *info.newest_seq ? 0 : *info.newest_seq - *since + 1;
  }
  Progress progress("export", total, kLargeExport);
  print_held(path, since, std::nullopt, selection, range, form, &progress);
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
      // Saved at once, since later calls may overwrite errno before the message is built.
      int err = errno;
      throw Failure(err == ENOENT   ? QRLN_ERR_NOT_FOUND
                    : err == EACCES ? QRLN_ERR_PERMISSION
                                    : QRLN_ERR_IO,
                    std::string("cannot open the input: ") + std::strerror(err),
                    to_utf8_lossy(*file));
    }
    // Only a regular file has a size known beforehand; for a pipe or standard input the total
    // stays 0.
    struct stat st;
    if (stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total_bytes = static_cast<uint64_t>(st.st_size);
    in = &in_file;
  }
  Pool pool = make_client(g).open_pool(pool_ref);
  LockWaitNotice notice(resolve_pool_path(g.dir, pool_ref));
  Progress progress("import", total_bytes, kLargeImport);
  std::string line, data;
  std::vector<std::string> tags;
  uint64_t imported = 0;
  for (uint64_t n = 1; read_line(*in, line); ++n) {
    // The added byte stands for the newline that getline removed. Blank lines count as well,
    // because they are part of the file size the bar is measured against.
    progress.advance(line.size() + 1);
    if (blank(line)) continue;
    // Reading a line throws Failure and appending throws Error; both leave with the line number
    // added. Messages imported before that line stay in the pool, and the final count is not
    // printed.
    try {
      read_export_line(line, data, tags);
      with_lock_notice(notice, [&] { return pool.append_json(data, tags); });
    } catch (const Failure& f) {
      throw f.within("line " + std::to_string(n));
    } catch (const Error& e) {
      throw Failure(static_cast<int32_t>(e.code()), e.message(), e.path())
          .within("line " + std::to_string(n));
    }
    ++imported;
  }
  progress.finish();
  if (in->bad()) throw Failure(QRLN_ERR_IO, "cannot read the input");
  std::printf("imported %llu message%s\n", static_cast<unsigned long long>(imported),
              imported == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace qrl::cli
