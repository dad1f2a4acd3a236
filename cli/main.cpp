// quorlane: work with message pools from a shell.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "advice.h"
#include "commands.h"
#include "failure.h"
#include "quorlane.hpp"
#include "relay.h"

#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "unknown"
#endif

namespace qcli = qrl::cli;

void qcli::write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

namespace {

void report(int32_t code, const std::string& message, const std::optional<std::string>& path,
            const qcli::AdviceContext& context = {}) {
  std::fflush(stdout);
  const std::string advised = qcli::with_advice(code, message, path, context);
  std::fprintf(stderr, "%s\n", qcli::error_line(code, advised, path).c_str());
}

CLI::App* command(CLI::App& app, const char* name, const char* what, const char* example) {
  CLI::App* sub = app.add_subcommand(name, what);
  sub->footer(std::string(std::strchr(example, '\n') ? "Examples:\n  " : "Example:\n  ") + example);
  return sub;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Work with quorlane message pools: local, file-backed rings of JSON messages.",
               "quorlane"};
  app.set_version_flag("--version", std::string("quorlane ") + QUORLANE_VERSION);
  app.require_subcommand(1);
  // Lets --dir stand after the subcommand as well.
  app.fallthrough();
  app.footer(
      "A POOL is a name, resolved in the pool directory (\".quorlane\" appended), or a path\n"
      "when it contains \"/\". Run quorlane COMMAND --help for the options of a command.");

  qcli::Globals g;
  app.add_option("--dir", g.dir, "Pool directory (default: $HOME/.quorlane/pools)")
      ->type_name("DIR");

  std::string pool;
  std::optional<std::string> size, json, seq, last, since, max, timeout, file;
  std::vector<std::string> tags, pools;
  bool as_json = false, lite3 = false, flush = false, quiet = false, force = false;
  bool only_new = false, strict = false;
  bool any_tag = false;  // the default; the flag only says so
  qcli::Selection selection;
  qcli::OutputForm form;
  // --tag, --any-tag, --all-tags, --no-tag, --since-time and --until-time of follow and export.
  const auto add_selection = [&](CLI::App* sub) {
    sub->add_option("--tag", selection.tags.tags,
                    "Print only messages carrying this tag; repeat for several")
        ->type_name("TAG");
    CLI::Option* any =
        sub->add_flag("--any-tag", any_tag, "With several --tag: any one of them (default)");
    CLI::Option* all =
        sub->add_flag("--all-tags", selection.tags.all, "With several --tag: every one of them");
    any->excludes(all);
    sub->add_option("--no-tag", selection.tags.excluded,
                    "Leave out messages carrying this tag; repeat for several")
        ->type_name("TAG");
    sub->add_option("--since-time", selection.since_time,
                    "Start at the first message stored at or after TIME: RFC 3339\n"
                    "(2024-05-01T12:00:00Z) or before now (-30s, -10m, -2h, -7d)")
        ->type_name("TIME");
    sub->add_option("--until-time", selection.until_time,
                    "Stop before the first message stored after this time")
        ->type_name("TIME");
  };
  const auto add_form = [&](CLI::App* sub) {
    sub->add_flag("--data", form.data_only, "Print only the data member of each message");
    sub->add_flag("--pretty", form.pretty, "Indent the JSON over several lines");
  };

  CLI::App* create = command(app, "create", "Create a pool file and print its information.",
                             "quorlane create orders --size 16M");
  create->add_option("POOL", pool, "Pool name or path")->required();
  create->add_option("--size", size, "File size in bytes, or with a K, M or G suffix (default 1M)")
      ->type_name("SIZE");
  qcli::CreateAccess create_access;
  create->add_option("--mode", create_access.mode,
                     "Permission bits of the file, in octal, set as given (default 0666 less\n"
                     "the umask); readers see every message and can hold the append lock")
      ->type_name("MODE");
  create->add_option("--group", create_access.group,
                     "Group of the file (a name or id), to share it with that group's members")
      ->type_name("GROUP");

  CLI::App* info = command(app, "info", "Print what a pool holds and how it is laid out.",
                           "quorlane info orders --json");
  info->add_option("POOL", pool, "Pool name or path")->required();
  info->add_flag("--json", as_json, "One JSON object instead of text");

  CLI::App* list = command(
      app, "list", "List the pools of the pool directory with their message counts and use.",
      "quorlane list --dir /var/lib/pools");
  list->add_flag("--json", as_json, "One JSON object instead of text");

  CLI::App* append =
      command(app, "append",
              "Append a message whose data is a JSON object. Without JSON (or with -), append one\n"
              "JSON object per line of standard input. Prints each stored message as a JSON line.",
              "quorlane append orders '{\"id\":7}' --tag new\n"
              "  jq -c '.[]' events.json | quorlane append orders --tag import");
  append->add_option("POOL", pool, "Pool name or path")->required();
  append->add_option("JSON", json, "The message data, a JSON object; - reads standard input");
  append->add_option("--tag", tags, "Tag for the message; repeat for several")->type_name("TAG");
  append->add_flag("--flush", flush, "Flush the message to storage before returning");
  append->add_flag("--quiet,-q", quiet, "Print nothing");

  CLI::App* get =
      command(app, "get", "Print one message, or the newest N, as JSON text.",
              "quorlane get orders 42\n  quorlane get orders --last 5 --data");
  get->add_option("POOL", pool, "Pool name or path")->required();
  CLI::Option* get_seq = get->add_option("SEQ", seq, "Sequence number of the message");
  get->add_option("--last", last, "The newest N messages instead, oldest first")
      ->type_name("N")
      ->excludes(get_seq);
  CLI::Option* get_lite3 =
      get->add_flag("--lite3", lite3, "Write the stored lite3 bytes raw instead (not to a terminal)");
  add_form(get);
  get->get_option("--data")->excludes(get_lite3);
  get->get_option("--pretty")->excludes(get_lite3);
  get->get_option("--last")->excludes(get_lite3);

  CLI::App* follow = command(
      app, "follow",
      "Print the pool's messages as JSON lines, oldest first, then new ones as they arrive,\n"
      "until the message limit, the timeout or Ctrl-C.",
      "quorlane follow orders --since 100 --tag paid --max 10");
  follow->add_option("POOL", pool, "Pool name or path")->required();
  follow->add_option("--since", since, "Start at this sequence number")->type_name("SEQ");
  follow->add_option("--max", max, "Stop after this many messages")->type_name("N");
  follow->add_option("--timeout", timeout, "Stop this many milliseconds after starting")
      ->type_name("MS");
  add_selection(follow);
  follow->get_option("--since")->excludes("--since-time");
  add_form(follow);
  follow->add_flag("--new", only_new, "Only messages appended after starting");
  follow->add_flag("--strict", strict,
                   "Exit with status 1 when messages were dropped before they could be read");

  CLI::App* doctor = command(
      app, "doctor",
      "Check a pool without changing it: the header, the ring from tail to head, the index\n"
      "and every message. Exit status 0: healthy; 1: problems found; 2: cannot be opened.",
      "quorlane doctor orders");
  doctor->add_option("POOL", pool, "Pool name or path")->required();
  doctor->add_flag("--json", as_json, "One JSON object instead of text");

  CLI::App* export_cmd =
      command(app, "export", "Print every live message as a JSON line, oldest first.",
              "quorlane export orders > orders.jsonl");
  export_cmd->add_option("POOL", pool, "Pool name or path")->required();
  export_cmd->add_option("--since", since, "Start at this sequence number")->type_name("SEQ");
  add_selection(export_cmd);
  export_cmd->get_option("--since")->excludes("--since-time");
  add_form(export_cmd);

  CLI::App* rm = command(
      app, "rm",
      "Remove pools: the file and its named semaphore. A pool that another process is\n"
      "appending to at this moment is refused unless --force is given.",
      "quorlane rm orders old-orders");
  rm->add_option("POOL", pools, "Pool names or paths")->required();
  rm->add_flag("--force,-f", force, "Remove the pool even while another process appends to it");

  CLI::App* import_cmd = command(
      app, "import",
      "Append the data and tags of every exported JSON line to a pool (new numbers and times).",
      "quorlane import orders-v2 orders.jsonl");
  import_cmd->add_option("POOL", pool, "Pool name or path")->required();
  import_cmd->add_option("FILE", file, "Exported lines (default: standard input)");

  qcli::RelayCommand relay(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    report(QRLN_ERR_USAGE, e.what(), std::nullopt);
    return qcli::kExitUsage;
  }

  qcli::AdviceContext context;
  if (!app.get_subcommands().empty()) context.command = app.get_subcommands().front()->get_name();
  context.pool = !pool.empty() ? pool : !pools.empty() ? pools.front() : std::string();
  int status = qcli::kExitOk;
  try {
    if (create->parsed())
      status = qcli::run_create(g, pool, size, create_access);
    else if (info->parsed())
      status = qcli::run_info(g, pool, as_json);
    else if (list->parsed())
      status = qcli::run_list(g, as_json);
    else if (append->parsed())
      status = qcli::run_append(g, pool, json, tags, flush, quiet);
    else if (get->parsed())
      status = qcli::run_get(g, pool, seq, last, lite3, form);
    else if (follow->parsed())
      status = qcli::run_follow(g, pool, since, max, timeout, selection, form, only_new, strict);
    else if (doctor->parsed())
      status = qcli::run_doctor(g, pool, as_json);
    else if (export_cmd->parsed())
      status = qcli::run_export(g, pool, since, selection, form);
    else if (import_cmd->parsed())
      status = qcli::run_import(g, pool, file);
    else if (rm->parsed())
      status = qcli::run_rm(g, pools, force);
    else if (relay.parsed())
      status = relay.run(g);
  } catch (const qcli::Failure& f) {
    report(f.code(), f.message(), f.path(), context);
    return f.exit_status();
  } catch (const quorlane::Error& e) {
    report(static_cast<int32_t>(e.code()), e.message(), e.path(), context);
    return qcli::kExitFailure;
  } catch (const std::exception& e) {
    report(QRLN_ERR_INTERNAL, e.what(), std::nullopt);
    return qcli::kExitFailure;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report(QRLN_ERR_IO, "cannot write standard output", std::nullopt);
    return qcli::kExitFailure;
  }
  return status;
}
