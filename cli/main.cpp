// quorlane: work with message pools from a shell.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "advice.h"
#include "colour.h"
#include "commands.h"
#include "consumer.h"
#include "failure.h"
#include "quorlane.hpp"
#include "relay.h"
#include "serve.h"

#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "unknown"
#endif

namespace qcli = qrl::cli;

// Writes by length, so the text needs no terminating zero. Failed writes are not reported here:
// they stay in the stream's error flag, which main checks after the command.
void qcli::write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

namespace {

void report(int32_t code, const std::string& message, const std::optional<std::string>& path,
            const qcli::AdviceContext& context = {}) {
  // Standard output is buffered and standard error is not, so without this flush the error could
  // appear ahead of lines printed before it.
  std::fflush(stdout);
  const std::string advised = qcli::with_advice(code, message, path, context);
  std::fprintf(stderr, "%s\n", qcli::painted_error(qcli::error_line(code, advised, path)).c_str());
}

// Edits (insertions, deletions, substitutions) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
  // Only one row of the distance table is kept: after round i, row[j] is the distance from the
  // first i characters of a to the first j of b. It starts as the row for an empty a, where j
  // insertions are needed.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous round's value here; it is saved because the next column
      // needs it as its diagonal.
      const size_t above = row[j];
      // The three choices are a deletion, an insertion, and a substitution that costs nothing when
      // the characters match. "lst" and "list" end at 1, for the inserted "i".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The option an argument names ("--where=x" names --where), or nullptr.
const CLI::Option* option_named(const CLI::App& app, const std::string& word) {
  // Without a "=" find gives npos, and substr then takes the whole word.
  const std::string name = word.substr(0, word.find('='));
  const CLI::Option* opt = app.get_option_no_throw(name);
  // Global options such as --dir may stand after the command, so the parent app is asked as well.
  if (opt == nullptr && app.get_parent() != nullptr) opt = app.get_parent()->get_option_no_throw(name);
  return opt;
}

// Where the command words start: the first argument that is not a global option or its value.
int command_index(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-" counts as a command word, not as an option.
    if (word.size() < 2 || word[0] != '-') return i;
    const CLI::Option* opt = option_named(app, word);
    // Steps over the value of an option that takes one. In "quorlane --dir x list" the word "x" is
    // skipped and the result is 3; in "--dir=x" the value is part of the same word, so nothing
    // more is skipped. Unknown options are taken to have no value.
    if (opt != nullptr && opt->get_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
  }
  // argc stands for no command word, which callers must check before they index argv.
  return argc;
}

// An option the command does not have, among its arguments (values of its options skipped).
std::optional<std::string> unknown_option(const CLI::App& sub, int from, int argc, char** argv) {
  for (int i = from; i < argc; ++i) {
    const std::string word = argv[i];
    // What follows "--" is positional, even if it starts with a dash.
    if (word == "--") return std::nullopt;
    const bool long_option = word.size() > 2 && word[0] == '-' && word[1] == '-';
    // A letter is required, so that a negative number such as -5 isn't taken for an option. Short
    // options written together, as in -qf, are passed over too.
    const bool short_option = word.size() == 2 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1]));
    if (!long_option && !short_option) continue;
    const CLI::Option* opt = option_named(sub, word);
    // The name alone is returned: "--colour=x" gives "--colour".
    if (opt == nullptr) return word.substr(0, word.find('='));
    // The value is skipped so that one starting with a dash isn't reported as an unknown option.
    if (opt->get_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
  }
  return std::nullopt;
}

CLI::App* command(CLI::App& app, const char* name, const char* what, const char* example) {
  CLI::App* sub = app.add_subcommand(name, what);
  // A line break in the example means there are several. Only the first line is indented here;
  // further lines must bring their own two spaces.
  sub->footer(std::string(std::strchr(example, '\n') ? "Examples:\n  " : "Example:\n  ") + example);
  return sub;
}

}  // namespace

// Declares the options, checks the command word by hand, parses, and then runs the one command
// chosen. The options write into the local variables below, so these must outlive the parse. Usage
// errors end in kExitUsage; failures of a command are turned into a message and a status at the
// end.
int main(int argc, char** argv) {
  CLI::App app{"Work with quorlane message pools: local, file-backed rings of JSON messages.",
               "quorlane"};
  app.set_version_flag("--version", std::string("quorlane ") + QUORLANE_VERSION);
  // A bare `quorlane` prints the usage summary below, with status 2.
  app.require_subcommand(0, 1);
  // Lets --dir stand after the subcommand as well.
  app.fallthrough();
  app.footer(
      "A POOL is a name, resolved in the pool directory (\".quorlane\" appended), or a path\n"
      "when it contains \"/\". Run quorlane COMMAND --help for the options of a command.");

  qcli::Globals g;
  app.add_option("--dir", g.dir,
                 "Pool directory (default: $QUORLANE_DIR, else $HOME/.quorlane/pools)")
      ->type_name("DIR");

  // The commands share these variables: pool, for one, is bound by several of them. That works
  // because at most one command is accepted per run, so only its options are filled in.
  std::string pool;
  // Kept as text, numbers included, and handed on to the run functions like that. The optional
  // tells an option that was not given from one with an empty value.
  std::optional<std::string> size, json, seq, last, since, max, timeout, file, consumer_name;
  std::vector<std::string> get_where;
  std::vector<std::string> tags, pools;
  bool as_json = false, lite3 = false, flush = false, quiet = false, force = false;
  bool only_new = false, strict = false;
  bool any_tag = false;  // the default; the flag only says so
  qcli::Selection selection;
  qcli::OutputForm form;
  // The target is a parameter because get keeps its expressions in get_where, while follow and
  // export use the ones in selection.
  const auto add_where = [](CLI::App* sub, std::vector<std::string>& where) {
    sub->add_option("--where", where,
                    "Print only messages whose data passes EXPR: PATH OP VALUE, e.g.\n"
                    "'.level == \"error\"', '.user.id > 100', '.msg ~ \"^disk\"', or has(PATH);\n"
                    "OP one of == != < <= > >= ~ (regex); repeat for several, all must hold")
        ->type_name("EXPR");
  };
  // --tag, --any-tag, --all-tags, --no-tag, --since-time, --until-time and --where of follow and
  // export.
  const auto add_selection = [&](CLI::App* sub) {
    sub->add_option("--tag", selection.tags.tags,
                    "Print only messages carrying this tag; repeat for several")
        ->type_name("TAG");
    CLI::Option* any =
        sub->add_flag("--any-tag", any_tag, "With several --tag: any one of them (default)");
    CLI::Option* all =
        sub->add_flag("--all-tags", selection.tags.all, "With several --tag: every one of them");
    // Each would contradict the other, so giving both is a usage error.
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
    add_where(sub, selection.where);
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
  // One message by number and the newest N are two ways to choose, so they can't be combined.
  get->add_option("--last", last, "The newest N messages instead, oldest first")
      ->type_name("N")
      ->excludes(get_seq);
  CLI::Option* get_lite3 =
      get->add_flag("--lite3", lite3, "Write the stored lite3 bytes raw instead (not to a terminal)");
  add_form(get);
  add_where(get, get_where);
  // A filter makes sense only over several messages, so "get orders 42 --where ..." is refused by
  // the parser.
  get->get_option("--where")->needs("--last");
  // The lite3 form writes stored bytes instead of JSON text, so the options that shape or select
  // JSON output are refused beside it.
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
  follow->add_option("--last", last,
                     "Start with the newest N messages held (that pass the filters), as tail -n N -f")
      ->type_name("N");
  follow->add_option("--max", max, "Stop after this many messages")->type_name("N");
  follow->add_option("--timeout", timeout, "Stop this many milliseconds after starting")
      ->type_name("MS");
  add_selection(follow);
  // Both set the starting point, one by number and one by time, so only one may be given.
  follow->get_option("--since")->excludes("--since-time");
  // The newest N messages are a starting point as well. excludes returns the option itself, which
  // lets the calls be chained.
  follow->get_option("--last")->excludes("--since")->excludes("--since-time");
  add_form(follow);
  follow->add_flag("--new", only_new, "Only messages appended after starting")->excludes("--last");
  // The options that pick a starting point are all refused with a consumer, and so is the end
  // time; the message limit, timeout, tags and expressions remain usable.
  follow->add_option("--consumer", consumer_name,
                     "Pull through this durable consumer, acknowledging each message once its\n"
                     "line is written and flushed (see quorlane consumer)")
      ->type_name("NAME")
      ->excludes("--since")
      ->excludes("--new")
      ->excludes("--last")
      ->excludes("--since-time")
      ->excludes("--until-time");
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

  // These receive the app before the command word is looked up and before the parse, since both
  // work from the subcommands registered by then. They must stay alive until their run call below.
  qcli::RelayCommand relay(app);
  qcli::ConsumerCommand consumer(app);
  qcli::ServeCommand serve(app);

  // What the parser would say of a missing or unknown command, or of an unknown option beside a
  // missing argument, says less than this.
  const int at = command_index(app, argc, argv);
  const CLI::App* sub = nullptr;
  if (at < argc) {
    const std::string word = argv[at];
    // With a filter, get_subcommands returns the registered commands. Without one it returns those
    // parsed, of which there are none yet.
    for (const CLI::App* candidate : app.get_subcommands([](CLI::App*) { return true; })) {
      if (candidate->get_name() == word) sub = candidate;
    }
    if (sub == nullptr) {
      std::string nearest;
      size_t best = 3;  // further than this is no hint
      for (const CLI::App* candidate : app.get_subcommands([](CLI::App*) { return true; })) {
        const size_t d = edit_distance(word, candidate->get_name());
        // The nearest name within two edits wins: "lst" is one edit from "list". A name that
        // begins with the typed word may also replace an earlier candidate that is as near or
        // nearer, provided it is within two edits itself.
        if (d < best || (d < 3 && candidate->get_name().rfind(word, 0) == 0)) {
          best = d;
          nearest = candidate->get_name();
        }
      }
      report(QRLN_ERR_USAGE,
             "unknown command " + word +
                 (nearest.empty() ? "; quorlane --help lists the commands"
                                  : "; did you mean " + nearest + "?"),
             std::nullopt);
      // Returns before the parse, so an unknown command is reported even when --help follows it.
      return qcli::kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser signals --help and --version by an exception with exit code 0; exit prints the
    // text asked for and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    if (sub != nullptr) {
      // The scan runs only after the parser has refused the line, so it can improve a message but
      // can't turn down a line the parser accepts. It starts after the command word; global
      // options in front of it are left to the parser's own message.
      if (const std::optional<std::string> unknown = unknown_option(*sub, at + 1, argc, argv)) {
        report(QRLN_ERR_USAGE,
               "unknown option " + *unknown + " for " + sub->get_name() + "; quorlane " +
                   sub->get_name() + " --help lists its options",
               std::nullopt);
        return qcli::kExitUsage;
      }
    }
    // Other mistakes, such as a missing argument, keep the parser's wording.
    report(QRLN_ERR_USAGE, e.what(), std::nullopt);
    return qcli::kExitUsage;
  }
  // Must follow the parse, which sets pretty; plain one-line JSON stays uncoloured even on a
  // terminal.
  form.colour = form.pretty && qcli::colour_for(STDOUT_FILENO);
  // No command was given. The help goes to standard error, so a pipe reading the output receives
  // nothing.
  if (app.get_subcommands().empty()) {
    std::fflush(stdout);
    std::fputs(app.help().c_str(), stderr);
    return qcli::kExitUsage;
  }

  qcli::AdviceContext context;
  if (!app.get_subcommands().empty()) context.command = app.get_subcommands().front()->get_name();
  // rm takes a list instead of a single pool, so its first one stands for all in the advice.
  // Commands without a pool leave this empty.
  context.pool = !pool.empty() ? pool : !pools.empty() ? pools.front() : std::string();
  int status = qcli::kExitOk;
  try {
    // Only one command can be parsed, so the order matters just for follow: the branch with a
    // consumer name must come first, or the plain one would take both cases.
    if (create->parsed())
      status = qcli::run_create(g, pool, size, create_access);
    else if (info->parsed())
      status = qcli::run_info(g, pool, as_json);
    else if (list->parsed())
      status = qcli::run_list(g, as_json);
    else if (append->parsed())
      status = qcli::run_append(g, pool, json, tags, flush, quiet);
    else if (get->parsed())
      status = qcli::run_get(g, pool, seq, last, lite3, form, get_where);
    else if (follow->parsed() && consumer_name)
      status = qcli::run_follow_consumer(g, pool, *consumer_name, max, timeout, selection, form);
    else if (follow->parsed())
      status =
          qcli::run_follow(g, pool, since, last, max, timeout, selection, form, only_new, strict);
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
    else if (consumer.parsed())
      status = consumer.run(g);
    else if (serve.parsed())
      status = serve.run(g);
  } catch (const qcli::Failure& f) {
    // A Failure brings its own exit status; the library's errors and other exceptions below end in
    // kExitFailure.
    report(f.code(), f.message(), f.path(), context);
    return f.exit_status();
  } catch (const quorlane::Error& e) {
    report(static_cast<int32_t>(e.code()), e.message(), e.path(), context);
    return qcli::kExitFailure;
  } catch (const std::exception& e) {
    // Handlers are tried in order, so the most general one stands last. Such an exception has no
    // code or path, hence the internal error code and no path.
    report(QRLN_ERR_INTERNAL, e.what(), std::nullopt);
    return qcli::kExitFailure;
  }
  // Output is buffered, so a full disk may show only at this flush; ferror also catches writes
  // that failed earlier. Either one overrides the command's status, so that cut-off output doesn't
  // pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report(QRLN_ERR_IO, "cannot write standard output", std::nullopt);
    return qcli::kExitFailure;
  }
  // May be other than kExitOk without an exception, as when doctor finds problems.
  return status;
}
