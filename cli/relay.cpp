/*
 * Defines the relay subcommand, checks its options and hands them to run_relay_out or
 * run_relay_in, whose exit code it returns. It also holds helpers for the relay loops: a stop flag
 * with its signal handlers, an interruptible pause, a pool identity and a progress line. Control
 * goes from the constructor, which binds the options, through parsing to run(), which checks them
 * before any relay work begins. The stop flag is process-wide state, written by the signal handler
 * and polled by the loops.
 */
#include "relay.h"

#include <limits.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pool_files.h"
#include "failure.h"
#include "text.h"

namespace qrl::cli {
namespace {

// Nothing sets this back to false, so a stop request holds for the rest of the process.
std::atomic<bool> g_stop{false};

// Only stores the flag, since a signal handler may do very little; the loops notice it and end in
// their own time.
void on_stop_signal(int) { g_stop.store(true); }

// A subject token may hold neither ".", "*", ">" nor white space; the
// message id uses ":" as its separator.
bool valid_name(const std::string& name) {
  // Without this check an empty name would pass, as the loop below would find nothing to refuse.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The parser keeps references to the fields of options_, so this object must stay at the same
// address until parsing is over.
RelayCommand::RelayCommand(CLI::App& app) {
  sub_ = app.add_subcommand(
      "relay",
      "Relay a pool into a NATS JetStream stream (--to), exactly once and in order, or a\n"
      "stream into a pool (--from), exactly once and in stream order. Waits for the servers\n"
      "and runs until Ctrl-C or SIGTERM, or with --once until it has caught up.");
  sub_->footer(
      "Examples:\n"
      "  quorlane relay orders --to nats://a:4222,nats://b:4222 --stream ORDERS --replicas 3\n"
      "  quorlane relay --from nats://c:4222 --stream ORDERS orders-copy");
  sub_->add_option("POOL", options_.pool, "Pool name or path")->required();
  // Without a URL, the servers of NATS_URL, as the NATS tools take them.
  sub_->add_option("--to", options_.to,
                   "Publish the pool to these NATS servers (none given: $NATS_URL)")
      ->type_name("[URL[,URL...]]")
      ->expected(0, 1);
  // With zero values allowed, the option can stand alone; run() then sees it present but empty and
  // turns to the environment.
  sub_->add_option("--from", options_.from,
                   "Consume the stream from these NATS servers (none given: $NATS_URL)")
      ->type_name("[URL[,URL...]]")
      ->expected(0, 1);
  sub_->add_option("--stream", options_.stream, "JetStream stream name")->required()
      ->type_name("NAME");
  sub_->add_option("--subject", options_.subject,
                   "--to: the subject to publish on (default STREAM.SOURCE); --from: the\n"
                   "filter of the consumer (default the stream's one subject)")
      ->type_name("SUBJECT");
  sub_->add_option("--source", options_.source,
                   "--to: the pool's identity in the stream (default: derived from the host\n"
                   "name and the pool file's canonical path)")
      ->type_name("ID");
  sub_->add_option("--replicas", options_.replicas,
                   "--to: replicas of the stream when it is created (default 1)")
      ->type_name("N");
  sub_->add_flag("--once", options_.once,
                 "Relay what is there now, then stop; fail at once when the servers are away");
  sub_->add_flag("--strict", options_.strict,
                 "--from: stop at the first message that is not a JSON object (it is left for\n"
                 "the next run) instead of setting it aside");
  sub_->add_option("--invalid-to", options_.invalid_to,
                   "--from: append each message set aside to this pool, as {\"raw\": TEXT}\n"
                   "({\"raw_base64\": ...} when it is not UTF-8), tagged invalid and\n"
                   "nats:STREAM:SEQ")
      ->type_name("POOL");
}

int RelayCommand::run(const Globals& g) const {
  RelayOptions o = options_;
  // Equal means both given or neither given, and both cases are refused.
  if (o.to.has_value() == o.from.has_value())
    throw Failure::usage("relay needs exactly one of --to (pool to stream) and --from");
  // Works on the copy o, because run() is const and options_ keeps what was parsed. An absent
  // option is skipped, so the direction chosen above cannot change here.
  for (std::optional<std::string>* urls : {&o.to, &o.from}) {
    if (!urls->has_value() || !(*urls)->empty()) continue;
    const char* env = std::getenv("NATS_URL");
    if (env == nullptr || *env == '\0') {
      throw Failure::usage("no NATS server: give --to or --from a URL, or set NATS_URL");
    }
    **urls = env;
  }
  if (!valid_name(o.stream))
    throw Failure::usage("invalid stream name \"" + o.stream + "\": use letters, digits, - and _");
  if (o.to) {
    if (o.strict) throw Failure::usage("--strict belongs to --from");
    if (o.invalid_to) throw Failure::usage("--invalid-to belongs to --from");
    if (o.source && !valid_name(*o.source))
      throw Failure::usage("invalid --source \"" + *o.source + "\": use letters, digits, - and _");
    if (o.replicas) {
      std::optional<uint64_t> n = parse_u64(*o.replicas);
      // Text that is no number fails like one out of range: 0 and 6 are refused, 1 and 5 pass. The
      // option stays text in o.
      if (!n || *n < 1 || *n > 5)
        throw Failure::usage("invalid --replicas \"" + *o.replicas + "\": give 1 to 5");
    }
    // Installed once the options have passed and before the relay starts, so that Ctrl-C during
    // the relay sets the flag instead of killing the process.
    install_stop_handlers();
    return run_relay_out(g, o);
  }
  if (o.source) throw Failure::usage("--source belongs to --to");
  if (o.replicas) throw Failure::usage("--replicas belongs to --to");
  if (o.strict && o.invalid_to)
    throw Failure::usage("--strict stops at a bad message; --invalid-to keeps it: give one");
  install_stop_handlers();
  return run_relay_in(g, o);
}

void install_stop_handlers() {
  // Zeroed, so sa_flags lacks SA_RESTART: a blocking system call that the signal interrupts may
  // return early with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return g_stop.load(); }

void pause_unless_stopped(std::chrono::milliseconds pause) {
  auto end = std::chrono::steady_clock::now() + pause;
  // Sleeps in 10 ms slices, so a stop request is noticed after about one slice, however long the
  // pause. A zero or negative pause returns at once.
  while (!stop_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string pool_identity(const std::string& path) {
  char host[HOST_NAME_MAX + 1] = {0};
  // The last byte is kept out of reach and stays zero, so even a truncated name is terminated.
  gethostname(host, sizeof host - 1);
  // realpath allocates the result, which is freed below. It returns null when the path cannot be
  // resolved, and then the path is hashed as given.
  char* canonical = realpath(path.c_str(), nullptr);
  std::string text = std::string(host) + "\n" + (canonical != nullptr ? canonical : path);
  free(canonical);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string id;
  // Eight bytes give 16 digits, high half first: a byte 0xa7 adds "a", then "7".
  for (int i = 0; i < 8; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

RelayProgress::RelayProgress(std::string label)
    : label_(std::move(label)), shown_(isatty(STDERR_FILENO) == 1) {}

// Erases the progress line so that whatever is printed next starts on a clean one; a caller with a
// summary to print destroys this object first.
RelayProgress::~RelayProgress() {
  if (shown_ && count_ > 0) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

// Counts even when nothing is shown or the redraw is skipped, so the next drawn line includes
// every message so far.
void RelayProgress::advance(uint64_t last_seq, uint64_t lag) {
  ++count_;
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  // Limits drawing to about four times a second: after a draw at 0 ms, a call at 100 ms is skipped
  // and one at 260 ms draws.
  if (now - last_draw_ < std::chrono::milliseconds(250)) return;
  last_draw_ = now;
  std::fprintf(stderr, "\r\033[K%s: %llu messages, last %llu, lag %llu", label_.c_str(),
               static_cast<unsigned long long>(count_), static_cast<unsigned long long>(last_seq),
               static_cast<unsigned long long>(lag));
  std::fflush(stderr);
}

}  // namespace qrl::cli
