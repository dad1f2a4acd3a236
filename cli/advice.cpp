/*
 * Builds the text a user sees after a failure. with_advice first puts the library's message in
 * plain words through said_plainly, then hands the result to advice_for, which picks a hint, and
 * joins the two with "; ". Hints are found by looking for phrases in the message, tested from top
 * to bottom with the first match winning, so they depend on the exact wording of the library and
 * of said_plainly. json_error_position works apart from these: it parses a text again to learn
 * where yyjson gave up.
 */
#include "advice.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <yyjson.h>

#include <string_view>

#include "pool_size.h"
#include "quorlane.h"

namespace qrl::cli {
namespace {

// The JSON text and stored document sizes that a message is always stored within.
constexpr uint64_t kLargestSureMessage = 134217728;

bool has(const std::string& message, std::string_view text) {
  return message.find(text) != std::string::npos;
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The pool as the user wrote it, for commands to copy; a placeholder when unknown.
std::string pool_word(const AdviceContext& context) {
  if (context.pool.empty()) return "POOL";
  // Characters that a shell would split on or interpret; a pool called my pool comes out as 'my
  // pool', ready to paste.
  const bool plain = context.pool.find_first_of(" \t'\"\\$`!*?;&|<>()") == std::string::npos;
  return plain ? context.pool : "'" + context.pool + "'";
}

// The library's messages that name its own internals, in the words of the command.
std::string said_plainly(const std::string& message, const std::optional<std::string>& path) {
  if (has(message, "pool_ref is not valid UTF-8")) return "the pool name is not valid UTF-8";
  if (has(message, "pool directory does not exist") && path) {
    // The directory is there, yet its file system will not make a file in it.
    const std::string dir = parent_of(*path);
    // Only an existing directory changes the wording. If stat fails or finds something else, the
    // message passes through as it is and advice_for suggests mkdir.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // advice_for looks for "takes no new files" in this sentence, so the two must change
      // together.
      return "cannot make the pool file: " + dir +
             " exists, but its file system takes no new files (such as /proc or /sys)";
    }
  }
  // The library says how large, when it could learn it: "...: its stored document would be N
  // bytes, the largest is M"; what stands before it ("line 3: ") stays.
  constexpr std::string_view kTooLarge = "lite3 buffer exceeded max size: ";
  if (const size_t at = message.find(kTooLarge); at != std::string::npos) {
    return message.substr(0, at) + "the message is too large: " + message.substr(at + kTooLarge.size());
  }
  // No sizes came with the message, so both limits are given: stored for sure up to 134217728
  // bytes, never above 268435456, and dependent on the message in between.
  if (has(message, "lite3 buffer exceeded max size")) {
    return "the message is too large: it is stored when its JSON text (data and tags) and its "
           "stored document are each at most " +
           std::to_string(kLargestSureMessage) + " bytes (128 MiB), never when the document needs more than " +
           std::to_string(2 * kLargestSureMessage) + " bytes";
  }
  return message;
}

// Expects the message as said_plainly left it and returns "" when no rule fits. The path and the
// command only refine a hint; where they are unknown, a placeholder or a more general wording is
// used.
std::string advice_for(int32_t code, const std::string& message,
                       const std::optional<std::string>& path, const AdviceContext& context) {
  const std::string pool = pool_word(context);
  if (has(message, "pool file already exists")) {
    return "the pool is there to use (quorlane info " + pool + "), or remove it first (quorlane rm " +
           pool + ")";
  }
  if (has(message, "takes no new files")) return "choose a directory on an ordinary file system";
  if (has(message, "pool directory does not exist")) {
    // For /data/p/a the hint reads mkdir -p /data/p; without a path it shows the word DIR.
    return "make the directory first (mkdir -p " + (path ? parent_of(*path) : "DIR") +
           "), or give a pool name to use the pool directory";
  }
  if (has(message, "pool name too long")) return "a file name holds at most 255 bytes";
  if (has(message, "pool size too large")) {
    return "the file system cannot hold a file that large: choose a smaller --size";
  }
  if (has(message, "no space for a pool of")) {
    // The same message can come from making a pool or from opening one, and only the command name
    // tells them apart; --size helps only with the first.
    if (context.command == "create") {
      return "free some space on that file system, or choose a smaller --size";
    }
    // Opening reserves the blocks of a pool file with holes (a sparse copy) before appending.
    return "the pool file has holes and needs its full size in disk blocks before it can be "
           "written; free some space on that file system, or read it with a command that only "
           "reads (export, info)";
  }
  if (has(message, "it is open for reading only")) {
    return "free some space on that file system to append; reading the pool works meanwhile";
  }
  if (has(message, "read-only file system")) return "choose a pool directory on a writable file system";
  if (has(message, "pool opened read-only")) {
    struct statvfs fs;
    // Separates a read-only mount, where no change of permissions would help, from a user without
    // write access. An unknown path or a failing statvfs falls through to the access hint.
    if (path && ::statvfs(path->c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
      return "the pool's file system is mounted read-only: appends need it mounted read-write, "
             "or a copy of the pool elsewhere (quorlane export " +
             pool + " | quorlane import NEW)";
    }
    return "this user may read the pool but not append to it; ask its owner for write access";
  }
  // Compared whole, not searched for, so a longer message that contains these words does not get
  // this hint.
  if (code == QRLN_ERR_IO && message == "permission denied") {
    return context.command == "create"
               ? "this user may not make files in " + (path ? parent_of(*path) : "that directory") +
                     ": choose another --dir, or ask the directory's owner"
               : "this user may not open the pool file; ask its owner for access";
  }
  // An empty message counts as well, since the code alone says what happened. Longer ones, such as
  // the "consumer not found" text in find_info, do not match, because there the pool itself
  // exists.
  if (code == QRLN_ERR_NOT_FOUND && (message.empty() || message == "not found") && path) {
    return "no pool file there: make one with quorlane create " + pool +
           ", or see the pools with quorlane list";
  }

  if (has(message, "payload exceeds ring capacity")) {
    return "the message is larger than the pool's ring: make a larger pool (quorlane create NEW "
           "--size 16M) and move the messages over (quorlane export " +
           pool + " | quorlane import NEW)";
  }
  if (has(message, "payload too large")) {
    return "a stored document may take at most 4294967295 bytes, and the pool's ring must hold it";
  }
  if (has(message, "file_size must exceed header and index size")) {
    // The figure is computed, so the hint follows any change to the pool layout.
    return "the size is too small for a pool; the smallest that works is " +
           std::to_string(smallest_pool_size()) + " bytes";
  }
  if (has(message, "data must be object")) {
    return "a message's data is a JSON object, such as {\"id\":1}";
  }
  if (has(message, "remote pool refs are not supported")) {
    return "give a pool name or the path of a pool file";
  }
  return "";
}

}  // namespace

std::string with_advice(int32_t code, const std::string& library_message,
                        const std::optional<std::string>& path, const AdviceContext& context) {
  const std::string message = said_plainly(library_message, path);
  // Must come after the rewording, because some rules match phrases that only said_plainly
  // produces.
  const std::string advice = advice_for(code, message, path, context);
  if (advice.empty()) return message;
  // An empty message still needs something before the advice: "failed; no pool file there: ...".
  return (message.empty() ? std::string("failed") : message) + "; " + advice;
}

std::string json_error_position(const std::string& text) {
  yyjson_read_err err{};
  // The cast is sound because yyjson writes to its input only under the in-situ flag, and no flags
  // are set here.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, &err);
  if (doc != nullptr) {
    yyjson_doc_free(doc);
    return "";
  }
  // yyjson counts from 0 and people count from 1, so a fault in the very first byte is reported as
  // byte 1.
  std::string out = " at byte " + std::to_string(err.pos + 1);
  if (err.msg != nullptr) out += std::string(" (") + err.msg + ")";
  return out;
}

}  // namespace qrl::cli
