// quorlane import: exported JSON lines appended to a pool.
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "advice.h"
#include "commands.h"
#include "failure.h"
#include "input_lines.h"
#include "interrupt.h"
#include "json_in.h"
#include "lock_wait_notice.h"
#include "pool_client.h"
#include "progress.h"
#include "quorlane.hpp"
#include "text.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Progress appears from this much work on.
constexpr uint64_t kLargeImport = 4u << 20;  // bytes of a file
// Used when the input size is unknown and there are no bytes to measure against.
constexpr uint64_t kLargeCount = 10000;      // messages from a pipe

// One exported line back to its data text and tags.
void read_export_line(const std::string& line, std::string& data, std::vector<std::string>& tags) {
  // Numbers stay as written, so that the data is appended exactly as it was exported.
  JsonDocPtr doc = parse_json(line, YYJSON_READ_NUMBER_AS_RAW);
  // The failures thrown here know nothing of the line's place in the input; run_import adds that
  // through line_failure.
  if (!doc) throw Failure(QRLN_ERR_USAGE, "invalid json" + json_error_position(line));
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) throw Failure(QRLN_ERR_USAGE, "not a JSON object");
  yyjson_val* data_val = yyjson_obj_get(root, "data");
  if (data_val == nullptr) throw Failure(QRLN_ERR_USAGE, "missing data");
  // The caller reuses the vector for every line, so the previous line's tags must go even when
  // this one has no meta.
  tags.clear();
  yyjson_val* meta = yyjson_obj_get(root, "meta");
  if (meta != nullptr) {
    yyjson_val* tag_list = yyjson_obj_get(meta, "tags");
    // Looking up tags before this check is fine, since yyjson gives null for a value that is not
    // an object. A missing meta or tags means no tags, but an explicit null for either is refused.
    if (!yyjson_is_obj(meta) || (tag_list != nullptr && !yyjson_is_arr(tag_list))) {
      throw Failure(QRLN_ERR_USAGE, "meta.tags must be array");
    }
    size_t i, n;
    yyjson_val* t;
    yyjson_arr_foreach(tag_list, i, n, t) {
      if (!yyjson_is_str(t)) throw Failure(QRLN_ERR_USAGE, "meta.tags must be string array");
      // The length is passed along so that a tag holding a zero character is not cut short.
      tags.emplace_back(yyjson_get_str(t), yyjson_get_len(t));
    }
  }
  size_t len = 0;
  // The text comes from malloc and is ours to free once copied into data.
  char* text = yyjson_val_write(data_val, 0, &len);
  if (text == nullptr) throw Failure(QRLN_ERR_USAGE, "invalid json");
  data.assign(text, len);
  free(text);
}

}  // namespace

// Appends line by line and stops at the first line that fails; what was appended before it stays
// in the pool, so every early end inside the loop or by a signal reports how much was stored.
int run_import(const Globals& g, const std::string& pool_ref,
               const std::optional<std::string>& file) {
  std::ifstream in_file;
  std::istream* in = &std::cin;
  uint64_t total_bytes = 0;
  if (file && *file != "-") {
    in_file.open(*file, std::ios::binary);
    if (!in_file) {
      // Saved at once, because building the message could change errno.
      int err = errno;
      throw Failure(errno_code(err), std::string("cannot open the input: ") + std::strerror(err),
                    to_utf8_lossy(*file));
    }
    struct stat st;
    // Only a regular file has a size to measure progress against; anything else leaves total_bytes
    // at 0, which selects counting below.
    if (stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total_bytes = static_cast<uint64_t>(st.st_size);
    in = &in_file;
  }
  Pool pool = make_client(g).open_pool(pool_ref);
  LockWaitNotice notice(resolve_pool_path(g.dir, pool_ref));
  if (in == &std::cin) total_bytes = input_file_size(STDIN_FILENO);
  InterruptWatch watch;
  Progress progress = total_bytes > 0 ? Progress("import", total_bytes, kLargeImport)
                                      : Progress("import", Progress::Counting{"messages stored"},
                                                 kLargeCount);
  std::string line, data;
  std::vector<std::string> tags;
  uint64_t imported = 0, last_seq = 0;
  // The signal is tested between lines, so a line already read is finished first. Blank lines
  // raise n too, which keeps it equal to the line's position in the input.
  for (uint64_t n = 1; !watch.signal_seen() && read_line(*in, line); ++n) {
    // The extra 1 stands for the newline that read_line took off: a line of 120 bytes advances by
    // 121. Without a known size nothing is added until the message is stored.
    progress.advance(total_bytes > 0 ? line.size() + 1 : 0);
    if (blank(line)) continue;
    try {
      read_export_line(line, data, tags);
      last_seq = with_lock_notice(notice, [&] { return pool.append_seq(data, tags); });
    } catch (const Failure& f) {
      // The progress display is ended before anything else is printed. A failed append leaves
      // imported and last_seq at the last message that went in, so the note is right.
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
  // Comes before the stream check, so an interrupted import exits with the signal's status and not
  // as a read error.
  if (watch.signal_seen()) {
    note_stored("import", "stored", imported, last_seq);
    return InterruptWatch::exit_status();
  }
  // The loop ends alike at the end of input and on a read error; only bad() tells them apart.
  if (in->bad()) throw Failure(QRLN_ERR_IO, "cannot read the input");
  // The total on standard error, also off a terminal: standard output stays empty.
  note_stored("import", "imported", imported, last_seq);
  return kExitOk;
}

}  // namespace qrl::cli
