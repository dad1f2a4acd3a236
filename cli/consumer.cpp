/*
 * Manages the durable consumers of a pool and follows a pool through one of them. ConsumerCommand
 * binds the parser's options to its own fields, so run has meaning only after parsing, when
 * exactly one of the four subcommands is set. run_follow_consumer pulls one delivery at a time,
 * filters it, prints it, flushes and only then acknowledges, so a message may be printed twice but
 * is not acknowledged unprinted unless a filter left it out. Bad option text ends in a usage
 * Failure.
 */
#include "consumer.h"

#include <cstdio>
#include <string>

#include "failure.h"
#include "pool_files.h"
#include "json_out.h"
#include "message_view.h"
#include "quorlane.hpp"
#include "text.h"
#include "time_query.h"

namespace qrl::cli {

using namespace ::quorlane;

namespace {

// Zero is accepted, and upper limits are left to the callers; `what` names the value in the error
// text.
uint64_t whole_number(const std::string& text, const char* what) {
  std::optional<uint64_t> n = parse_u64(text);
  if (!n) throw Failure::usage(std::string("invalid ") + what + " \"" + text + "\": give a whole number");
  return *n;
}

// "30s", "500ms", "2m", "1h"; a bare number is seconds.
std::chrono::milliseconds parse_duration(const std::string& text) {
  size_t digits = 0;
  uint64_t n = 0;
  bool too_big = false;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    // Checked before another digit is added: once n is above 512409557 it may not grow. The
    // largest n accepted is therefore 5124095579, and even as hours, times 3600000, that is about
    // 1.8e16 and fits in 64 bits. Later digits may wrap n, but too_big stays set.
    too_big = too_big || n > UINT64_MAX / 10 / 3600000 / 1000;
    n = n * 10 + static_cast<uint64_t>(text[digits] - '0');
  }
  // The whole rest must be a known unit, so "1h30m" leaves "h30m" and "1.5s" leaves ".5s"; both
  // keep scale at 0 and are refused.
  const std::string unit = text.substr(digits);
  uint64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s" || unit.empty()) scale = 1000;
  if (unit == "m") scale = 60000;
  if (unit == "h") scale = 3600000;
  // The digits test is needed for an empty text, whose empty unit would otherwise count as seconds
  // and give a duration of 0.
  if (digits == 0 || too_big || scale == 0) {
    throw Failure::usage("invalid duration \"" + text + "\": give e.g. 30s, 500ms, 2m or 1h");
  }
  // "2m" gives 2 * 60000 = 120000 milliseconds.
  return std::chrono::milliseconds(n * scale);
}

// Options that were not given are not set here, which leaves them at the ConsumerOptions defaults.
ConsumerOptions options_from(const std::optional<std::string>& start,
                             const std::optional<std::string>& ack_wait,
                             const std::optional<std::string>& max_deliver,
                             const std::optional<std::string>& max_pending, bool no_ack) {
  ConsumerOptions o;
  if (start) {
    if (*start == "oldest") {
      o.start_oldest();
    } else if (*start == "new") {
      // Tried before the time, so text that is all digits is a sequence number: "2024" means
      // message 2024, not a year.
      o.start_new();
    } else if (std::optional<uint64_t> seq = parse_u64(*start)) {
      o.start_seq(*seq);
    } else {
      // The result counts nanoseconds since the epoch; the cast drops whatever is finer than the
      // tick of system_clock.
      const uint64_t ns = parse_time_option(*start, "--start", wall_clock_ns());
      o.start_time(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
    }
  }
  if (ack_wait) o.ack_wait(parse_duration(*ack_wait));
  if (max_deliver) {
    const uint64_t n = whole_number(*max_deliver, "delivery count");
    // Checked before narrowing: 4294967296 would become 0, which print_info shows as unlimited.
    if (n > UINT32_MAX) throw Failure::usage("--max-deliver is too large");
    o.max_deliver(static_cast<uint32_t>(n));
  }
  if (max_pending) {
    const uint64_t n = whole_number(*max_pending, "pending count");
    // The same guard against wrapping, so that a huge limit cannot turn into a tiny one.
    if (n > UINT32_MAX) throw Failure::usage("--max-pending is too large");
    o.max_ack_pending(static_cast<uint32_t>(n));
  }
  o.no_ack(no_ack);
  return o;
}

Pool open_pool(const Globals& g, const std::string& ref) {
  return Client(pool_directory(g.dir)).open_pool(ref);
}

// The object is built inside doc and must not be used after doc is gone. Both ls --json and info
// --json print these keys, so renaming one changes both.
JsonObject info_json(JsonDoc& doc, const ConsumerInfo& c) {
  JsonObject o = doc.object();
  o.str("name", c.name)
      .u64("ack_floor", c.ack_floor)
      .u64("claim_seq", c.claim_seq)
      .u64("pending", c.pending)
      .u64("lag", c.lag)
      .u64("delivered", c.delivered)
      .u64("acked", c.acked)
      .u64("redelivered", c.redelivered)
      .u64("lost", c.lost)
      .u64("terminated", c.terminated)
      .u64("ack_wait_ms", static_cast<uint64_t>(c.ack_wait.count()))
      .u64("max_deliver", c.max_deliver)
      .u64("max_pending", c.max_ack_pending);
  if (c.oldest_pending_age) {
    o.u64("oldest_pending_age_ms", static_cast<uint64_t>(c.oldest_pending_age->count()));
  } else {
    // The key stays present with null when no age is known, so readers of the JSON can rely on it.
    o.null("oldest_pending_age_ms");
  }
  return o;
}

// Shared by add and info. Unlike the JSON, it writes a max_deliver of 0 as "unlimited" and leaves
// out the oldest pending line when there is no age.
void print_info(const ConsumerInfo& c) {
  const auto line = [](const char* key, const std::string& value) {
    std::printf("%-18s %s\n", key, value.c_str());
  };
  line("name:", c.name);
  line("ack floor:", std::to_string(c.ack_floor));
  line("next to deliver:", std::to_string(c.claim_seq));
  line("pending:", std::to_string(c.pending));
  line("lag:", std::to_string(c.lag));
  line("delivered:", std::to_string(c.delivered));
  line("acknowledged:", std::to_string(c.acked));
  line("redelivered:", std::to_string(c.redelivered));
  line("lost:", std::to_string(c.lost));
  line("terminated:", std::to_string(c.terminated));
  line("ack wait:", std::to_string(c.ack_wait.count()) + " ms");
  line("max deliver:", c.max_deliver == 0 ? std::string("unlimited") : std::to_string(c.max_deliver));
  line("max pending:", std::to_string(c.max_ack_pending));
  if (c.oldest_pending_age) line("oldest pending:", std::to_string(c.oldest_pending_age->count()) + " ms ago");
}

// Searches the pool's list and returns a copy, since the list lives only as long as the loop.
ConsumerInfo find_info(const Pool& pool, const std::string& name) {
  for (ConsumerInfo& c : pool.consumers()) {
    if (c.name == name) return c;
  }
  throw Failure(QRLN_ERR_NOT_FOUND, "consumer not found; quorlane consumer ls shows them");
}

}  // namespace

ConsumerCommand::ConsumerCommand(CLI::App& app) {
  sub_ = app.add_subcommand(
      "consumer",
      "Durable consumers: named positions in a pool that remember what was acknowledged and\n"
      "share the messages among every process that pulls from the same name.");
  // Exactly one subcommand is required, so one branch of run applies.
  sub_->require_subcommand(1);
  sub_->footer(
      "Examples:\n"
      "  quorlane consumer add orders billing --start new --ack-wait 30s\n"
      "  quorlane follow orders --consumer billing | ./bill");
  add_ = sub_->add_subcommand("add", "Make a consumer of a pool.");
  ls_ = sub_->add_subcommand("ls", "List a pool's consumers.");
  info_ = sub_->add_subcommand("info", "Print a consumer's position and counters.");
  rm_ = sub_->add_subcommand("rm", "Remove a consumer.");
  // The parser keeps references to these fields, so this object must stay where it is until
  // parsing is over. The subcommands can share pool_ and name_ because only one of them runs.
  for (CLI::App* s : {add_, ls_, info_, rm_}) s->add_option("POOL", pool_, "Pool name or path")->required();
  for (CLI::App* s : {add_, info_, rm_}) s->add_option("NAME", name_, "Consumer name")->required();
  // These stay optional strings: options_from can then tell an option left out from one given, and
  // reports bad values itself.
  add_->add_option("--start", start_, "oldest (default), new, a sequence number or a time")
      ->type_name("WHERE");
  add_->add_option("--ack-wait", ack_wait_, "Hand a message out again when not acknowledged this long (default 30s)")
      ->type_name("DUR");
  add_->add_option("--max-deliver", max_deliver_, "Drop a message after this many deliveries (default unlimited)")
      ->type_name("N");
  add_->add_option("--max-pending", max_pending_, "Messages delivered and not yet acknowledged at most (default 1000)")
      ->type_name("N");
  add_->add_flag("--no-ack", no_ack_, "Taking a message acknowledges it (at most once)");
  for (CLI::App* s : {ls_, info_}) s->add_flag("--json", json_, "JSON instead of text");
}

int ConsumerCommand::run(const Globals& g) const {
  check_pool_name(pool_);
  Pool pool = open_pool(g, pool_);
  if (add_->parsed()) {
    // Option text is converted before the create call, so a bad value leaves no consumer behind.
    const ConsumerOptions o = options_from(start_, ack_wait_, max_deliver_, max_pending_, no_ack_);
    qrln_consumer* handle = nullptr;
    qrln_error* err = nullptr;
    const int32_t rc = qrln_consumer_create(pool.handle(), name_.c_str(), &o.c_options(), &handle, &err);
    if (rc != 0) throw Error::from_record(err);
    Consumer made(handle);
    // Read back from the new consumer, so the settings it took by default are shown too.
    print_info(made.info());
  } else if (ls_->parsed()) {
    const std::vector<ConsumerInfo> all = pool.consumers();
    if (json_) {
      JsonDoc doc;
      JsonObject o = doc.object();
      // Filled first and attached afterwards; a pool without consumers gives an empty array, not a
      // missing key.
      yyjson_mut_val* items = doc.array();
      for (const ConsumerInfo& c : all) yyjson_mut_arr_append(items, info_json(doc, c).raw());
      o.val("consumers", items);
      write_line(doc.text(o));
    } else {
      // Starts at the length of "NAME" and grows to the longest name, so that the header and the
      // rows line up.
      size_t width = 4;
      for (const ConsumerInfo& c : all) width = std::max(width, c.name.size());
      std::printf("%-*s  %10s  %8s  %10s  %11s  %8s\n", static_cast<int>(width), "NAME", "ACK_FLOOR",
                  "PENDING", "LAG", "REDELIVERED", "LOST");
      for (const ConsumerInfo& c : all) {
        // The casts make the arguments match %llu whichever type uint64_t is on the platform.
        std::printf("%-*s  %10llu  %8llu  %10llu  %11llu  %8llu\n", static_cast<int>(width), c.name.c_str(),
                    static_cast<unsigned long long>(c.ack_floor), static_cast<unsigned long long>(c.pending),
                    static_cast<unsigned long long>(c.lag), static_cast<unsigned long long>(c.redelivered),
                    static_cast<unsigned long long>(c.lost));
      }
    }
  } else if (info_->parsed()) {
    const ConsumerInfo c = find_info(pool, name_);
    if (json_) {
      JsonDoc doc;
      write_line(doc.text(info_json(doc, c)));
    } else {
      print_info(c);
    }
  } else if (rm_->parsed()) {
    pool.remove_consumer(name_);
  }
  return kExitOk;
}

int run_follow_consumer(const Globals& g, const std::string& pool_ref, const std::string& name,
                        const std::optional<std::string>& max_text,
                        const std::optional<std::string>& timeout_text, const Selection& selection,
                        const OutputForm& form) {
  const bool has_max = max_text.has_value(), has_timeout = timeout_text.has_value();
  // Numbers and filters are checked before the pool is opened, so a mistyped option takes no
  // message from the consumer.
  const uint64_t max = has_max ? whole_number(*max_text, "message count") : 0;
  const uint64_t timeout = has_timeout ? whole_number(*timeout_text, "timeout") : 0;
  const std::optional<Filter> where = compile_where(selection.where);
  check_pool_name(pool_ref);
  Pool pool = open_pool(g, pool_ref);
  Consumer consumer = pool.consumer(name, false);
  // One deadline in milliseconds for the whole run, not for each message; without a timeout it is
  // not used.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  uint64_t printed = 0, handled = 0;
  // Only printed messages count towards the maximum; those the filters leave out do not. A maximum
  // of 0 ends at once.
  while (!has_max || printed < max) {
    std::optional<std::chrono::milliseconds> wait;
    if (has_timeout) {
      const auto left = end - std::chrono::steady_clock::now();
      // Clamped because the deadline may have passed, and less than a millisecond left rounds down
      // to 0.
      wait = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
      // The handled test lets a timeout of 0 still ask once without waiting. After any delivery,
      // printed or not, running out of time ends the loop, even if more messages are ready.
      if (wait->count() == 0 && handled > 0) break;
    }
    std::optional<Delivery> d = consumer.next(wait);
    // Nothing arrived in the time allowed, which is a normal end with a success status.
    if (!d) break;
    if (d->lost_count != 0) {
      // Flushed first so that, on a shared terminal, the notice appears after the lines printed
      // before it. The delivery that carries the loss is itself still handled below.
      std::fflush(stdout);
      std::fprintf(stderr, "quorlane: follow: %llu messages (%llu to %llu) were evicted before this consumer was done with them\n",
                   static_cast<unsigned long long>(d->lost_count), static_cast<unsigned long long>(d->lost_first),
                   static_cast<unsigned long long>(d->lost_last));
    }
    ++handled;
    // A message the filters leave out is done with for this consumer: acknowledged unprinted,
    // or it would come back after every ack wait.
    const bool passes = (!where || where->matches_json(d->json)) &&
                        (!selection.tags.active() || selection.tags.matches(MessageView(d->json).tags()));
    if (!passes) {
      d->ack();
      continue;
    }
    write_line(form.plain() ? d->json : MessageView(d->json).render(form));
    // Acknowledged only once the line is out: a reader that dies loses nothing.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // Thrown before the ack, so the message stays pending and can be handed out again. The
      // ferror test catches a write that failed earlier, which a later successful flush would not
      // report.
      throw Failure(QRLN_ERR_IO, "cannot write standard output; message " + std::to_string(d->seq) +
                                     " stays unacknowledged");
    }
    // Stopping between the flush and this call leaves a printed message unacknowledged, so it can
    // be printed again later.
    d->ack();
    ++printed;
  }
  return kExitOk;
}

ConsumerSummary summarise_consumers(const std::string& pool_path) {
  ConsumerSummary out;
  // A path without "/" is a name in the directory "", which is the same file.
  const Pool pool = Client("").open_pool(pool_path);
  // Lags are compared, not added: consumers lagging by 3 and 10 give a count of 2 and a max_lag of
  // 10.
  for (const ConsumerInfo& c : pool.consumers()) {
    ++out.count;
    out.max_lag = std::max(out.max_lag, c.lag);
  }
  return out;
}

}  // namespace qrl::cli
