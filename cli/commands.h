// The subcommands. Each returns the exit status or throws Failure (or qrl::Error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "message_view.h"

namespace qrl::cli {

struct Globals {
  std::optional<std::string> dir;  // --dir
};

// Which messages follow and export print: by tag and by time (--since-time, --until-time).
struct Selection {
  TagFilter tags;
  std::optional<std::string> since_time;
  std::optional<std::string> until_time;
  std::vector<std::string> where;  // --where: expressions on the data, all must hold
};

// Who may use a new pool: create --mode (octal) and --group (name or id).
struct CreateAccess {
  std::optional<std::string> mode;
  std::optional<std::string> group;
};

int run_create(const Globals& g, const std::string& pool, const std::optional<std::string>& size,
               const CreateAccess& access);
int run_info(const Globals& g, const std::string& pool, bool json);
int run_list(const Globals& g, bool json);
int run_append(const Globals& g, const std::string& pool, const std::optional<std::string>& json,
               const std::vector<std::string>& tags, bool flush, bool quiet);
int run_get(const Globals& g, const std::string& pool, const std::optional<std::string>& seq,
            const std::optional<std::string>& last, bool lite3, const OutputForm& form,
            const std::vector<std::string>& where);
int run_follow(const Globals& g, const std::string& pool, const std::optional<std::string>& since,
               const std::optional<std::string>& last, const std::optional<std::string>& max,
               const std::optional<std::string>& timeout, const Selection& selection,
               const OutputForm& form, bool only_new, bool strict);
int run_doctor(const Globals& g, const std::string& pool, bool json);
int run_export(const Globals& g, const std::string& pool, const std::optional<std::string>& since,
               const Selection& selection, const OutputForm& form);
int run_rm(const Globals& g, const std::vector<std::string>& pools, bool force);
int run_import(const Globals& g, const std::string& pool, const std::optional<std::string>& file);

// Writes one line to standard output.
void write_line(std::string_view text);

}  // namespace qrl::cli
