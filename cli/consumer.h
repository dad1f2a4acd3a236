// quorlane consumer add/ls/info/rm, and follow --consumer: durable consumers of a pool.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "commands.h"

namespace qrl::cli {

// The subcommand on the command's parser; run() after parsing when parsed().
class ConsumerCommand {
 public:
  explicit ConsumerCommand(CLI::App& app);
  bool parsed() const { return sub_->parsed(); }
  int run(const Globals& g) const;

 private:
  CLI::App* sub_;
  CLI::App* add_;
  CLI::App* ls_;
  CLI::App* info_;
  CLI::App* rm_;
  std::string pool_;
  std::string name_;
  std::optional<std::string> start_, ack_wait_, max_deliver_, max_pending_;
  bool no_ack_ = false;
  bool json_ = false;
};

// follow POOL --consumer NAME: prints each message, then acknowledges it once the line is
// written and flushed (at least once). Messages that the tag filters or --where leave out are
// acknowledged without being printed.
int run_follow_consumer(const Globals& g, const std::string& pool, const std::string& name,
                        const std::optional<std::string>& max, const std::optional<std::string>& timeout,
                        const Selection& selection, const OutputForm& form);

// For info and doctor: how many consumers the pool has and the largest lag among them (0, 0
// for none). Throws quorlane::Error when the consumers file cannot be read.
struct ConsumerSummary {
  uint64_t count = 0;
  uint64_t max_lag = 0;
};
ConsumerSummary summarise_consumers(const std::string& pool_path);


}  // namespace qrl::cli
