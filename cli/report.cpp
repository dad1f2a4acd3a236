// create, info, list and doctor: the commands that report on pools rather than messages.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "core/file_access.h"
#include "doctor.h"
#include "engine.h"
#include "json_out.h"
#include "pool_access.h"
#include "pool_size.h"
#include "quorlane.hpp"
#include "text.h"

namespace qrl::cli {

// Pools are reached through the public C++ API.
using namespace ::quorlane;
namespace {

// Gathers what is known of a pool into plain structs and turns them into aligned text or a single
// JSON line. A command resolves the pool's path, has a reader fill a PoolInfo, PoolAccess,
// ListedPool or DoctorReport, and passes that to a print function or to a builder working on a
// JsonDoc. The objects and arrays built here belong to that document, so the caller keeps it alive
// until its text is taken. Creating goes further: it checks the size, prepares directories and
// options, makes the pool, then reads it back through the same path as info.
JsonObject info_json(JsonDoc& doc, const PoolInfo& s) {
  JsonObject o = doc.object();
  o.str("path", to_utf8_lossy(s.path))
      .u64("file_size", s.file_size)
      .u64("index_offset", s.index_offset)
      .u64("index_capacity", s.index_capacity)
      .u64("index_size_bytes", s.index_size_bytes)
      .u64("ring_offset", s.ring_offset)
      .u64("ring_size", s.ring_size)
      .opt_u64("oldest_seq", s.oldest_seq)
      .opt_u64("newest_seq", s.newest_seq)
      .u64("message_count", s.message_count)
      .u64("bytes_used", s.bytes_used)
      .u64("bytes_free", s.bytes_free)
      .u64("utilization_bp", s.utilization_bp)
      .opt_str("oldest_time", s.oldest_time)
      .opt_str("newest_time", s.newest_time)
      .opt_u64("oldest_age_ms", s.oldest_age_ms)
      .opt_u64("newest_age_ms", s.newest_age_ms);
  return o;
}

// Without a time the result is "-" and an age is ignored; with a time but no age the time stands
// alone. With both, a time T and an age shown as H give "T (H ago)".
std::string time_line(const std::optional<std::string>& time, const std::optional<uint64_t>& age) {
  if (!time) return "-";
  std::string line = *time;
  if (age) line += " (" + human_age(*age) + " ago)";
  return line;
}

void print_info(const PoolInfo& s) {
  // Labels are padded to ten characters plus a space. print_access uses the same widths, so its
  // rows line up below these.
  const auto row = [](const char* label, const std::string& value) {
    std::printf("%-10s %s\n", label, value.c_str());
  };
  row("path", to_utf8_lossy(s.path));
  row("file size", std::to_string(s.file_size) + " bytes (" + human_bytes(s.file_size) + ")");
  row("index", std::to_string(s.index_capacity) + " slots at offset " +
                   std::to_string(s.index_offset) + " (" + std::to_string(s.index_size_bytes) +
                   " bytes)");
  row("ring", std::to_string(s.ring_size) + " bytes at offset " + std::to_string(s.ring_offset));
  std::string messages = std::to_string(s.message_count);
  // Both ends must be present before they are dereferenced. Three messages numbered 5 to 7 give "3
  // (seq 5 to 7)"; with either end missing only the count is shown.
  if (s.oldest_seq && s.newest_seq) {
    messages +=
        " (seq " + std::to_string(*s.oldest_seq) + " to " + std::to_string(*s.newest_seq) + ")";
  }
  row("messages", messages);
  row("used", std::to_string(s.bytes_used) + " bytes (" + percent_bp(s.utilization_bp) + "), " +
                  std::to_string(s.bytes_free) + " bytes free");
  row("oldest", time_line(s.oldest_time, s.oldest_age_ms));
  row("newest", time_line(s.newest_time, s.newest_age_ms));
}

// Shared by the text report and the "advice" member of the JSON, so an edit here changes both
// outputs.
const char* kVersionAdvice =
    "This quorlane reads pool format version 3 only. Upgrade quorlane to read this pool, or "
    "migrate it: export it with a quorlane that reads its version (quorlane export POOL > "
    "pool.jsonl), then import the lines into a new pool made by this one (quorlane create NEW; "
    "quorlane import NEW pool.jsonl).";

// Printed by the text report for a pool that opened but has problems; doctor_json does not carry
// it.
const char* kDamageAdvice =
    "To rescue what is readable, export the messages (quorlane export POOL > rescued.jsonl; "
    "export hands out every message it can still read and names how many it cannot) and "
    "import them into a new pool (quorlane import NEW rescued.jsonl).";

void print_doctor(const DoctorReport& r) {
  std::printf("pool      %s\n", r.path.c_str());
  // Everything after this branch describes an opened pool, so the function leaves early. It relies
  // on open_failure being set whenever opened() is false.
  if (!r.opened()) {
    const Failure& f = *r.open_failure;
    std::printf("header    cannot open the pool: %s (kind %s)\n",
                f.message().empty() ? "the file cannot be read" : f.message().c_str(),
                kind_name(f.code()));
    if (r.version_unsupported) std::printf("advice    %s\n", kVersionAdvice);
    std::printf("result    the pool cannot be opened\n");
    return;
  }
  std::printf("header    ok: %llu bytes, %u index slots, ring of %llu bytes\n",
              static_cast<unsigned long long>(r.file_size), r.index_capacity,
              static_cast<unsigned long long>(r.ring_size));
  // With no live messages there is no first or last number to name, so the range is left out. The
  // index and messages lines still follow.
  if (r.live_count == 0) {
    std::printf("ring      empty\n");
  } else {
    // The closing phrase is a claim about the whole ring, so it depends on walk_complete. A walk
    // that ended after 7 of 10 frames prints "7 of 10" without it.
    std::printf(
        "ring      %llu of %llu committed frames walked from the tail (messages %llu to %llu)%s\n",
        static_cast<unsigned long long>(r.frames_walked),
        static_cast<unsigned long long>(r.live_count),
        static_cast<unsigned long long>(r.oldest_seq),
        static_cast<unsigned long long>(r.newest_seq),
        r.walk_complete ? ", in order and without gaps" : "");
  }
  std::printf("index     %llu of %llu slots naming live messages point at them\n",
              static_cast<unsigned long long>(r.index_good_slots),
              static_cast<unsigned long long>(r.index_live_slots));
  // The total here is the frames walked, not the live count: with 10 live, 7 walked and 6 decoded
  // it prints "6 of 7".
  std::printf("messages  %llu of %llu walked payloads decode as messages\n",
              static_cast<unsigned long long>(r.messages_decoded),
              static_cast<unsigned long long>(r.frames_walked));
  if (r.lock_note) std::printf("lock      %s\n", r.lock_note->c_str());
  for (const std::string& w : r.warnings) std::printf("warning   access: %s\n", w.c_str());
  for (const DoctorProblem& p : r.problems) {
    std::printf("problem   %s: %s\n", p.check.c_str(), p.message.c_str());
  }
  if (r.healthy()) {
    std::printf("result    healthy\n");
  } else {
    std::printf("result    %zu problem%s found\n", r.problems.size(),
                r.problems.size() == 1 ? "" : "s");
    std::printf("advice    %s\n", kDamageAdvice);
  }
}

// The result has two shapes, told apart by "opened". A pool that did not open gets "error" and
// "version_unsupported", and has no "header", "ring", "index" or "problems", so a reader of the
// JSON must look at "opened" first.
std::string doctor_json(const DoctorReport& r) {
  JsonDoc doc;
  JsonObject o = doc.object();
  o.str("path", r.path).boolean("opened", r.opened()).boolean("healthy", r.healthy());
  if (!r.opened()) {
    const Failure& f = *r.open_failure;
    JsonObject err = doc.object();
    err.str("message", f.message()).str("kind", kind_name(f.code()));
    o.obj("error", err).boolean("version_unsupported", r.version_unsupported);
    if (r.version_unsupported) o.str("advice", kVersionAdvice);
    return doc.text(o);
  }
  JsonObject header = doc.object();
  header.u64("file_size", r.file_size)
      .u64("index_capacity", r.index_capacity)
      .u64("ring_size", r.ring_size)
      .opt_u64("oldest_seq", r.live_count ? std::optional<uint64_t>(r.oldest_seq) : std::nullopt)
      .opt_u64("newest_seq", r.live_count ? std::optional<uint64_t>(r.newest_seq) : std::nullopt)
      .u64("message_count", r.live_count);
  JsonObject ring = doc.object();
  ring.u64("frames_walked", r.frames_walked).boolean("complete", r.walk_complete);
  JsonObject index = doc.object();
  index.u64("live_slots", r.index_live_slots).u64("good_slots", r.index_good_slots);
  JsonObject messages = doc.object();
  messages.u64("decoded", r.messages_decoded);
  yyjson_mut_val* problems = doc.array();
  for (const DoctorProblem& p : r.problems) {
    JsonObject item = doc.object();
    item.str("check", p.check).str("message", p.message);
    // A problem names only the places it knows: ring offset, message number and index slot are
    // independent, and one may carry none of them.
    if (p.ring_offset) item.u64("ring_offset", *p.ring_offset);
    if (p.seq) item.u64("seq", *p.seq);
    if (p.slot) item.u64("slot", *p.slot);
    yyjson_mut_arr_append(problems, item.raw());
  }
  yyjson_mut_val* warnings = doc.array();
  for (const std::string& w : r.warnings) {
    // yyjson copies the bytes and takes their length, so the document does not depend on the
    // report's strings staying alive.
    yyjson_mut_arr_add_strncpy(doc.raw(), warnings, w.data(), w.size());
  }
  o.opt_str("lock_note", r.lock_note)
      .val("warnings", warnings)
      .obj("header", header)
      .obj("ring", ring)
      .obj("index", index)
      .obj("messages", messages)
      .val("problems", problems);
  return doc.text(o);
}

// The default pool directory, where readable pools are warned about; "" when there is none.
std::string default_dir_or_none() {
  try {
    return default_pool_directory();
  } catch (const Failure&) {
    // A missing default directory must not fail a command that can reach its pool another way, so
    // a Failure ends here. Other exceptions pass through.
    return "";
  }
}

void print_access(const std::optional<PoolAccess>& a) {
  if (!a) return;
  std::printf("%-10s %s\n", "mode", mode_text(a->mode).c_str());
  std::printf("%-10s %s\n", "owner", a->owner.c_str());
  std::printf("%-10s %s\n", "group", a->group.c_str());
  for (const std::string& w : a->warnings) std::printf("%-10s %s\n", "warning", w.c_str());
}

// Adds to the caller's object and returns it, so the call can sit inside doc.text(). Without
// access details the object stays as it was; with them "warnings" is added even when the array is
// empty.
JsonObject& add_access(JsonDoc& doc, JsonObject& o, const std::optional<PoolAccess>& a) {
  if (!a) return o;
  yyjson_mut_val* warnings = doc.array();
  for (const std::string& w : a->warnings) {
    yyjson_mut_arr_add_strncpy(doc.raw(), warnings, w.data(), w.size());
  }
  return o.str("mode", mode_text(a->mode)).str("owner", a->owner).str("group", a->group)
      .val("warnings", warnings);
}

}  // namespace

int run_create(const Globals& g, const std::string& pool, const std::optional<std::string>& size,
               const CreateAccess& access) {
  // Name and size are checked before the directories and the pool are made, so a mistake in either
  // is reported before this function creates anything.
  check_pool_name(pool);
  uint64_t bytes = 0;  // the library's default
  if (size) {
    std::optional<uint64_t> parsed = parse_size(*size);
    if (!parsed) {
      throw Failure::usage("invalid size \"" + *size + "\": give bytes or a number with K, M or G");
    }
    // The library's 0 means its default; on the command line it is a mistake.
    if (*parsed == 0) {
      throw Failure::usage("size " + *size + " makes no pool: leave --size out for the " +
                           "default of 1M, or give a size such as 64K");
    }
    const uint64_t smallest = smallest_pool_size();
    // A size equal to the smallest is accepted.
    if (*parsed < smallest) {
      throw Failure::usage("size " + *size + " is too small: the ring could not hold even one " +
                           "small message; the smallest size that works is " +
                           std::to_string(smallest) + " bytes");
    }
    bytes = *parsed;
  }
  const std::string path = resolve_pool_path(g.dir, pool);
  // A name lives in the pool directory, which a first pool may have to bring into being.
  const std::string default_dir = default_dir_or_none();
  // A reference containing a slash is a path, and its directories are left to the user: "jobs" may
  // bring the pool directory into being, "work/jobs" does not.
  if (pool.find('/') == std::string::npos) make_pool_directories(pool_directory(g.dir), default_dir);
  CreateOptions options;
  options.size(bytes);
  if (access.mode) options.mode(parse_mode(*access.mode));
  if (access.group) {
    // Looked up before the pool is made, so that an unknown group is reported as a usage error and
    // no pool is created. The text as given is passed on, not the id found.
    if (!group_id_of(*access.group).ok()) {
      throw Failure::usage("unknown group \"" + *access.group + "\": give a group name or id");
    }
    options.group(*access.group);
  }
  Client(pool_directory(g.dir)).create_pool(pool, options);
  // Read back from the file, so the sizes shown are those the pool really has, not those asked
  // for.
  print_info(read_pool_info(path));
  print_access(examine_access(path, default_dir));
  return kExitOk;
}

int run_info(const Globals& g, const std::string& pool, bool json) {
  const std::string path = resolve_pool_path(g.dir, pool);
  PoolInfo s = read_pool_info(path);
  // Both readings are finished before any output starts.
  const std::optional<PoolAccess> access = examine_access(path, default_dir_or_none());
  if (json) {
    JsonDoc doc;
    JsonObject o = info_json(doc, s);
    write_line(doc.text(add_access(doc, o, access)));
  } else {
    print_info(s);
    print_access(access);
  }
  return kExitOk;
}

int run_list(const Globals& g, bool json) {
  const std::string dir = pool_directory(g.dir);
  std::vector<ListedPool> pools = list_pools(dir);
  if (json) {
    JsonDoc doc;
    JsonObject o = doc.object();
    yyjson_mut_val* items = doc.array();
    for (const ListedPool& p : pools) {
      JsonObject item = doc.object();
      item.str("name", p.name).str("path", p.path);
      // An entry without info must carry a failure, which is dereferenced below. An unreadable
      // pool stays in the list with its error and does not change the exit status.
      if (p.info) {
        item.u64("message_count", p.info->message_count)
            .u64("utilization_bp", p.info->utilization_bp)
            .u64("file_size", p.info->file_size);
      } else {
        JsonObject err = doc.object();
        err.str("message", p.failure->message()).str("kind", kind_name(p.failure->code()));
        item.obj("error", err);
      }
      yyjson_mut_arr_append(items, item.raw());
    }
    o.str("dir", to_utf8_lossy(dir)).val("pools", items);
    write_line(doc.text(o));
    return kExitOk;
  }
  // Starts at the length of "NAME" and grows to the longest name: "a" and "orders-eu" give 9.
  // Lengths are in bytes, which is also how printf pads.
  size_t width = 4;
  for (const ListedPool& p : pools) width = std::max(width, p.name.size());
  std::printf("%-*s  %10s  %8s  %s\n", static_cast<int>(width), "NAME", "MESSAGES", "USED", "SIZE");
  for (const ListedPool& p : pools) {
    if (p.info) {
      std::printf("%-*s  %10llu  %8s  %s\n", static_cast<int>(width), p.name.c_str(),
                  static_cast<unsigned long long>(p.info->message_count),
                  percent_bp(p.info->utilization_bp).c_str(),
                  human_bytes(p.info->file_size).c_str());
    } else {
      // The reason takes the place of the three number columns, with a fallback text when the
      // failure has no message.
      const Failure& f = *p.failure;
      std::printf("%-*s  unreadable: %s (kind %s)\n", static_cast<int>(width), p.name.c_str(),
                  f.message().empty() ? "cannot open" : f.message().c_str(), kind_name(f.code()));
    }
  }
  return kExitOk;
}

int run_doctor(const Globals& g, const std::string& pool, bool json) {
  const std::string path = resolve_pool_path(g.dir, pool);
  // This is the overload taking only a path, which does the examination; the function here adds
  // access warnings, output and exit status.
  DoctorReport r = run_doctor(path);
  if (r.opened()) {
    // Replaces the report's warnings, and must come before the output below, which prints them.
    if (auto access = examine_access(path, default_dir_or_none())) r.warnings = access->warnings;
  }
  if (json) {
    write_line(doctor_json(r));
  } else {
    print_doctor(r);
  }
  if (!r.opened()) {
    const Failure& f = *r.open_failure;
    // The report went to buffered stdout; flushing it first keeps it ahead of the error line when
    // both streams end in the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n",
                 error_line(f.code(), f.message(), f.path() ? f.path() : r.path).c_str());
    return kExitUsage;
  }
  // Three outcomes reach the caller: kExitUsage for a pool that did not open, kExitFailure for one
  // that opened but is not healthy, and kExitOk otherwise.
  return r.healthy() ? kExitOk : kExitFailure;
}

}  // namespace qrl::cli
