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

#include "commands.h"
#include "engine.h"
#include "failure.h"
#include "progress.h"
#include "quorlane.hpp"
#include "text.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Progress bars appear from this much work on.
constexpr uint64_t kLargeExport = 10000;     // messages
constexpr uint64_t kLargeImport = 4u << 20;  // bytes of input

Client make_client(const Globals& g) { return g.dir ? Client(*g.dir) : Client(); }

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

// Whether a message's JSON text lists `tag` among its tags.
bool has_tag(const std::string& message, const std::string& tag) {
  JsonDocPtr doc = parse_json(message);
  if (!doc) return false;
  yyjson_val* tags = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "meta"), "tags");
  size_t i, n;
  yyjson_val* t;
  yyjson_arr_foreach(tags, i, n, t) {
    if (yyjson_is_str(t) && yyjson_get_len(t) == tag.size() &&
        std::memcmp(yyjson_get_str(t), tag.data(), tag.size()) == 0) {
      return true;
    }
  }
  return false;
}

// One exported line back to its data text and tags.
void read_export_line(const std::string& line, std::string& data, std::vector<std::string>& tags) {
  // Numbers stay as written, so that the data is appended exactly as it was exported.
  JsonDocPtr doc = parse_json(line, YYJSON_READ_NUMBER_AS_RAW);
  if (!doc) throw Failure(QRLN_ERR_USAGE, "invalid json");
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
    std::string stored = pool.append_json(*json, tags, durability);
    if (!quiet) write_line(stored);
    return kExitOk;
  }
  // One JSON object per line, as `jq -c` writes them; blank lines carry nothing.
  std::string line;
  for (uint64_t n = 1; read_line(std::cin, line); ++n) {
    if (blank(line)) continue;
    std::string stored;
    try {
      stored = pool.append_json(line, tags, durability);
    } catch (const Error& e) {
      throw Failure(static_cast<int32_t>(e.code()), e.message(), e.path())
          .within("line " + std::to_string(n));
    }
    if (!quiet) {
      write_line(stored);
      std::fflush(stdout);
    }
  }
  if (std::cin.bad()) throw Failure(QRLN_ERR_IO, "cannot read standard input");
  return kExitOk;
}

int run_get(const Globals& g, const std::string& pool_ref, const std::string& seq_text,
            bool lite3) {
  const uint64_t seq = parse_number(seq_text, "sequence number");
  if (lite3 && isatty(STDOUT_FILENO) == 1) {
    throw Failure::usage("refusing to write lite3 bytes to a terminal: redirect standard output");
  }
  Pool pool = make_client(g).open_pool(pool_ref);
  try {
    if (lite3) {
      Lite3Frame frame = pool.get_lite3(seq);
      std::fwrite(frame.payload.data(), 1, frame.payload.size(), stdout);
    } else {
      write_line(pool.get_json(seq));
    }
  } catch (const Error& e) {
    if (e.code() != ErrorCode::NotFound) throw;
    throw Failure(QRLN_ERR_NOT_FOUND, not_held(seq, resolve_pool_path(g.dir, pool_ref)), e.path());
  }
  return kExitOk;
}

int run_follow(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text,
               const std::optional<std::string>& max_text,
               const std::optional<std::string>& timeout_text,
               const std::optional<std::string>& tag, bool only_new, bool strict) {
  const std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const std::optional<uint64_t> max = parse_optional(max_text, "message count");
  const std::optional<uint64_t> timeout = parse_optional(timeout_text, "timeout");

  Pool pool = make_client(g).open_pool(pool_ref);
  StreamOptions options;
  if (since) options.since(*since);
  // With a tag filter the limit counts only what is printed, so the stream itself is unbounded.
  if (max && !tag) options.max(*max);
  if (timeout) options.timeout(std::chrono::milliseconds(*timeout));
  options.from_newest(only_new);
  Stream stream = pool.stream(options);
  uint64_t printed = 0;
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
      if (strict) return kExitFailure;
    }
    if (tag && !has_tag(*message, *tag)) continue;
    write_line(*message);
    std::fflush(stdout);
    ++printed;
  }
  return damaged ? kExitFailure : kExitOk;
}

int run_export(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& since_text) {
  const std::optional<uint64_t> since = parse_optional(since_text, "sequence number");
  const std::string path = resolve_pool_path(g.dir, pool_ref);
  PoolInfo info = read_pool_info(path);
  uint64_t total = info.message_count;
  if (since && info.oldest_seq && *since > *info.oldest_seq) {
    total = *since > *info.newest_seq ? 0 : *info.newest_seq - *since + 1;
  }
  Progress progress("export", total, kLargeExport);
  walk_messages(path, since, [&](uint64_t, std::string_view json) {
    write_line(json);
    progress.advance();
    return true;
  });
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
  Progress progress("import", total_bytes, kLargeImport);
  std::string line, data;
  std::vector<std::string> tags;
  uint64_t imported = 0;
  for (uint64_t n = 1; read_line(*in, line); ++n) {
    progress.advance(line.size() + 1);
    if (blank(line)) continue;
    try {
      read_export_line(line, data, tags);
      pool.append_json(data, tags);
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
