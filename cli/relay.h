// quorlane relay: a pool into a NATS JetStream stream, or a stream into a pool.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"

namespace qrl::cli {

struct RelayOptions {
  std::string pool;
  std::optional<std::string> to;    // URL[,URL...]: pool -> stream
  std::optional<std::string> from;  // URL[,URL...]: stream -> pool
  std::string stream;
  std::optional<std::string> subject;
  std::optional<std::string> source;
  std::optional<std::string> replicas;
  bool once = false;
  bool strict = false;
  std::optional<std::string> invalid_to;  // --from: the pool for messages set aside
};

// The subcommand on the command's parser; run() after parsing when parsed().
class RelayCommand {
 public:
  explicit RelayCommand(CLI::App& app);
  bool parsed() const { return sub_->parsed(); }
  int run(const Globals& g) const;

 private:
  CLI::App* sub_;
  RelayOptions options_;
};

int run_relay_out(const Globals& g, const RelayOptions& o);
int run_relay_in(const Globals& g, const RelayOptions& o);

// Set by Ctrl-C or SIGTERM once the handlers are installed.
void install_stop_handlers();
bool stop_requested();

// Waits up to `pause`, returning early on a stop request.
void pause_unless_stopped(std::chrono::milliseconds pause);

// A stable identity of the pool file: 16 hex digits of the SHA-256 of the host name, a
// newline and the file's canonical path. It survives restarts and the file being recreated
// at the same place (which is how a recreated pool is recognised).
std::string pool_identity(const std::string& path);

// "relay: N messages, last S, lag L" on standard error while it is a terminal, redrawn a few
// times a second. `last_seq` is the number of the last message relayed where it came from,
// `lag` how many are still to go.
class RelayProgress {
 public:
  explicit RelayProgress(std::string label);
  ~RelayProgress();
  void advance(uint64_t last_seq, uint64_t lag);

 private:
  std::string label_;
  bool shown_;
  uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace qrl::cli
