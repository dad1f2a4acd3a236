// quorlane doctor: prints what the library's checks of one pool found.
#include <cstdio>
#include <string>

#include "abi/error_code.h"
#include "advice.h"
#include "colour.h"
#include "commands.h"
#include "doctor/pool_doctor.h"
#include "failure.h"
#include "json_out.h"
#include "pool_access.h"
#include "pool_files.h"
#include "text.h"

namespace qrl::cli {
namespace {

// The reason the pool could not be examined, as the command reports failures.
Failure open_failure_of(const DoctorReport& r) {
  // Callers test opened() first, because open_failure is dereferenced here unchecked. The failure
  // keeps the default exit status, which doctor does not use: run_doctor picks its own.
  const DoctorFailure& f = *r.open_failure;
  return Failure(abi::error_code(f.kind), f.message, f.path);
}

// Goes into both the text and the JSON report, but only when the pool failed to open because of
// its version.
const char* kVersionAdvice =
    "This quorlane reads pool format version 3 only. Upgrade quorlane to read this pool, or "
    "migrate it: export it with a quorlane that reads its version (quorlane export POOL > "
    "pool.jsonl), then import the lines into a new pool made by this one (quorlane create NEW; "
    "quorlane import NEW pool.jsonl).";

// Printed in the text report only, for a pool that opened but has problems; the JSON form leaves
// it out.
const char* kDamageAdvice =
    "To rescue what is readable, export the messages (quorlane export POOL > rescued.jsonl; "
    "export hands out every message it can still read and names how many it cannot) and "
    "import them into a new pool (quorlane import NEW rescued.jsonl).";

// Labels are padded to ten columns so that the values line up. A pool that did not open gets its
// reason and a result line, then an early return, since there are no figures to show.
void print_doctor(const DoctorReport& r) {
  std::printf("pool      %s\n", r.path.c_str());
  if (!r.opened()) {
    const Failure f = open_failure_of(r);
    // A failure may carry no message, so a fixed phrase fills the gap and the kind still tells
    // what happened.
    std::printf("header    cannot open the pool: %s (kind %s)\n",
                f.message().empty() ? "the file cannot be read" : f.message().c_str(),
                kind_name(f.code()));
    if (r.version_unsupported) std::printf("advice    %s\n", kVersionAdvice);
    std::printf("result    the pool cannot be opened\n");
    return;
  }
  // %llu needs unsigned long long, which uint64_t is not on every platform, hence the casts here
  // and below.
  std::printf("header    ok: %llu bytes, %u index slots, ring of %llu bytes\n",
              static_cast<unsigned long long>(r.file_size), r.index_capacity,
              static_cast<unsigned long long>(r.ring_size));
  // An empty ring has no oldest or newest message, so no range is printed for it.
  if (r.live_count == 0) {
    std::printf("ring      empty\n");
  } else {
    // The closing words depend on walk_complete alone: a walk that broke off after 5 of 8 frames
    // prints "5 of 8" and nothing after the range.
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
  // Measured against the frames walked, not the live count: with 5 of 8 frames walked and 4
  // payloads decoded, this reads "4 of 5".
  std::printf("messages  %llu of %llu walked payloads decode as messages\n",
              static_cast<unsigned long long>(r.messages_decoded),
              static_cast<unsigned long long>(r.frames_walked));
  if (r.lock_note) std::printf("lock      %s\n", r.lock_note->c_str());
  // Access warnings stay out of the number on the result line, which counts r.problems only.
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

// Every nested object is made from the one doc and attached to o before the text is taken. The
// keys present depend on "opened", so a reader of the JSON has to look at that first.
std::string doctor_json(const DoctorReport& r) {
  JsonDoc doc;
  JsonObject o = doc.object();
  o.str("path", r.path).boolean("opened", r.opened()).boolean("healthy", r.healthy());
  // Without an open pool the report ends after the error; header, ring, index, messages and
  // problems are absent rather than filled with zeros.
  if (!r.opened()) {
    const Failure f = open_failure_of(r);
    JsonObject err = doc.object();
    err.str("message", f.message()).str("kind", kind_name(f.code()));
    o.obj("error", err).boolean("version_unsupported", r.version_unsupported);
    if (r.version_unsupported) o.str("advice", kVersionAdvice);
    return doc.text(o);
  }
  JsonObject header = doc.object();
  // With no live messages the two sequence numbers are passed as absent, so that a 0 is not taken
  // for a message number; message_count still says 0.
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
    // These test presence, not value, so a problem at slot 0 or offset 0 still gets its key.
    if (p.ring_offset) item.u64("ring_offset", *p.ring_offset);
    if (p.seq) item.u64("seq", *p.seq);
    if (p.slot) item.u64("slot", *p.slot);
    yyjson_mut_arr_append(problems, item.raw());
  }
  o.opt_str("lock_note", r.lock_note)
      .val("warnings", warnings_json(doc, r.warnings))
      .obj("header", header)
      .obj("ring", ring)
      .obj("index", index)
      .obj("messages", messages)
      .val("problems", problems);
  return doc.text(o);
}

}  // namespace

// The report goes to standard output whatever was found; a pool that cannot be opened also gets an
// error line on standard error. The exit status is 0 for healthy, 1 for problems found and 2 for a
// pool that could not be opened.
int run_doctor(const Globals& g, const std::string& pool, bool json) {
  const std::string path = resolve_pool_path(g.dir, pool);
  // The qualification is needed: inside this namespace the plain name finds the command's own
  // function, which hides the library's.
  DoctorReport r = qrl::run_doctor(path);
  // Access is examined only for a pool that opened, and before any output, because both report
  // forms print the warnings.
  if (r.opened()) {
    if (auto access = examine_access(path, default_dir_or_none())) r.warnings = access->warnings;
  }
  if (json) {
    write_line(doctor_json(r));
  } else {
    print_doctor(r);
  }
  if (!r.opened()) {
    // With the remedy the other commands give for the same failure (no pool file there, ...).
    const Failure f = open_failure_of(r);
    // Falls back to the path the report was made for, so the error line names a file either way.
    // It hides the outer path within this block.
    const std::optional<std::string> path = f.path() ? f.path() : r.path;
    const std::string message = with_advice(f.code(), f.message(), path, {"doctor", pool});
    // Standard output is buffered; flushing it first keeps the report ahead of the error line when
    // both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", painted_error(error_line(f.code(), message, path)).c_str());
    return kExitUsage;
  }
  return r.healthy() ? kExitOk : kExitFailure;
}

}  // namespace qrl::cli
