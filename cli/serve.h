// quorlane serve: the pools of a directory over HTTP (a JSON interface, server-sent events,
// Prometheus metrics) and a live page for the browser.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace qrl::cli {

struct ServeOptions {
  std::string listen = "127.0.0.1:8476";
  std::vector<std::string> pools;  // --pool: only these
  bool allow_append = false;
  std::optional<std::string> token_file;
  std::optional<std::string> cors;  // the one origin allowed to call from a page elsewhere
  bool verbose = false;
};

// The subcommand on the command's parser; run() after parsing when parsed().
class ServeCommand {
 public:
  explicit ServeCommand(CLI::App& app);
  bool parsed() const { return sub_->parsed(); }
  int run(const Globals& g) const;

 private:
  CLI::App* sub_;
  ServeOptions options_;
};

// One file of the page, embedded in the command at build time.
struct PageFile {
  const char* path;  // "/", "/app.js", ...
  const char* content_type;
  const unsigned char* data;
  size_t size;
};
// The page's files; the list ends with an entry whose path is null.
extern const PageFile kPageFiles[];

}  // namespace qrl::cli
