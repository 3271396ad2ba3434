#include "app/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/menu.h"
#include "app/signals.h"
#include "base/format.h"
#include "base/log.h"
#include "ui/run.h"

namespace zl::app {
namespace {

// One flag line of the help text: short letter (or none), long name, value type, help.
struct FlagHelp {
  std::string shortName;
  std::string longName;
  std::string valueType;
  std::string help;
};

struct CommandHelp {
  std::string name;  // empty for the root command
  std::string use;
  std::string shortText;
  std::string longText;
  std::vector<FlagHelp> flags;        // the command's own flags
  std::vector<FlagHelp> globalFlags;  // flags inherited from the root command
};

const FlagHelp kRelayFlag{"", "relay", "string", "Relay server address (overrides config)"};
const FlagHelp kJsonFlag{"", "json", "", "Print JSON Lines events instead of text"};
const FlagHelp kQuietFlag{"", "quiet", "", "Print only the code, warnings, errors and the summary"};

std::vector<CommandHelp> commandHelps() {
  return {
      {"",
       "zephlark",
       "ZephLark - Simple file transfer",
       "ZephLark is a command-line tool for transferring files.",
       {{"h", "help", "", "help for zephlark"},
        kRelayFlag,
        {"", "tui", "", "Use TUI mode (default: true)"}},
       {}},
      {"help",
       "help [command]",
       "Help about any command",
       "Help provides help for any command in the application.",
       {{"h", "help", "", "help for help"}},
       {kRelayFlag}},
      {"receive",
       "receive <code>",
       "Receive files using a pairing code",
       "",
       {{"a", "addr", "string", "Direct sender address (e.g. 192.168.1.24 or 192.168.1.24:23000)"},
        {"h", "help", "", "help for receive"},
        kJsonFlag,
        {"o", "output", "string", "Output directory (default \".\")"},
        kQuietFlag},
       {kRelayFlag}},
      {"send",
       "send <file-or-directory>",
       "Send a file or directory",
       "",
       {{"h", "help", "", "help for send"}, kJsonFlag, kQuietFlag},
       {kRelayFlag}},
      {"version",
       "version",
       "Print version information",
       "",
       {{"h", "help", "", "help for version"}},
       {kRelayFlag}},
  };
}

const CommandHelp* findHelp(const std::vector<CommandHelp>& all, const std::string& name) {
  for (const auto& c : all) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string flagLines(const std::vector<FlagHelp>& flags) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& f : flags) {
    std::string head = f.shortName.empty() ? "    " : "-" + f.shortName + ", ";
    head += "--" + f.longName;
    if (!f.valueType.empty()) head += " " + f.valueType;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += "  " + heads[i] + std::string(width - heads[i].size() + 3, ' ') + flags[i].help + "\n";
  }
  return out;
}

// The usage part of a command's help: what the parser prints after an error, too.
std::string usageText(const std::vector<CommandHelp>& all, const CommandHelp& cmd) {
  std::string out = "Usage:\n";
  if (cmd.name.empty()) {
    out += "  zephlark [flags]\n  zephlark [command]\n\nAvailable Commands:\n";
    for (const auto& c : all) {
      if (c.name.empty()) continue;
      out += "  " + c.name + std::string(12 - std::min<std::size_t>(c.name.size(), 11), ' ') +
             c.shortText + "\n";
    }
  } else {
    out += "  zephlark " + cmd.use + " [flags]\n";
  }
  out += "\nFlags:\n" + flagLines(cmd.flags);
  if (!cmd.globalFlags.empty()) out += "\nGlobal Flags:\n" + flagLines(cmd.globalFlags);
  if (cmd.name.empty()) {
    out += "\nUse \"zephlark [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string helpText(const std::vector<CommandHelp>& all, const CommandHelp& cmd) {
  const std::string& head = cmd.longText.empty() ? cmd.shortText : cmd.longText;
  return head + "\n\n" + usageText(all, cmd);
}

void printErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// A command-line error: the error line and the command's usage, on standard error.
int commandLineError(const std::vector<CommandHelp>& all, const std::string& command,
                     const std::string& message) {
  const CommandHelp* cmd = findHelp(all, command);
  printErr("Error: " + message + "\n" + (cmd ? usageText(all, *cmd) : std::string()) + "\n");
  return 1;
}

int runSend(const AppOptions& opts, const std::string& path, const Ctx& ctx) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    printOut(Sprintf("Error: path does not exist: %s\n", path));
    return 1;
  }
  // A failed transfer is a failure for scripts too.
  return doSend(opts, path, ctx) ? 0 : 1;
}

int runReceive(const AppOptions& opts, const std::string& code, const Ctx& ctx) {
  return doReceive(opts, code, ctx) ? 0 : 1;
}

}  // namespace

Invocation ParseCommandLine(int argc, const char* const* argv, AppOptions& opts) {
  CLI::App root{"ZephLark is a command-line tool for transferring files.", "zephlark"};
  root.set_help_flag();
  // One subcommand at most: in `help send` or `send version` the second word is an argument.
  root.require_subcommand(0, 1);
  bool rootHelp = false;
  root.add_flag("-h,--help", rootHelp);
  root.add_option("--relay", opts.relay);
  root.add_flag("--tui", opts.tui);

  // Each subcommand has its own -h/--help and its own copy of the inherited --relay, so
  // `--relay` works before and after the subcommand while `--tui` stays a root flag.
  struct Sub {
    std::string name;
    CLI::App* app = nullptr;
    bool help = false;
    std::vector<std::string> args;
  };
  std::deque<Sub> subs;  // the parser keeps pointers into each Sub: they must never move
  for (const char* name : {"help", "receive", "send", "version"}) {
    Sub& sub = subs.emplace_back();
    sub.name = name;
    sub.app = root.add_subcommand(sub.name);
    sub.app->set_help_flag();
    sub.app->add_flag("-h,--help", sub.help);
    sub.app->add_option("--relay", opts.relay);
    sub.app->add_option("args", sub.args)->expected(0, -1);
  }
  CLI::App* receive = subs[1].app;
  receive->add_option("-o,--output", opts.output);
  receive->add_option("-a,--addr", opts.addr);
  for (CLI::App* transfer : {subs[1].app, subs[2].app}) {
    transfer->add_flag("--json", opts.json);
    transfer->add_flag("--quiet", opts.quiet);
  }

  Invocation inv;
  auto parsedName = [&subs] {
    for (const auto& sub : subs) {
      if (sub.app->parsed()) return sub.name;
    }
    return std::string();
  };
  // Everything after "--" is a positional argument of the command, even when it looks like a
  // flag; "--opt=" sets an empty value. The parser handles neither the way users expect, so
  // both are settled here.
  std::vector<std::string> words;
  std::vector<std::string> afterDashes;
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (!dashes && word == "--") {
      dashes = true;
    } else if (dashes) {
      afterDashes.push_back(std::move(word));
    } else if (word.size() > 3 && word.rfind("--", 0) == 0 && word.back() == '=') {
      word.pop_back();
      words.push_back(std::move(word));
      words.emplace_back();
    } else {
      words.push_back(std::move(word));
    }
  }
  std::reverse(words.begin(), words.end());  // the parser takes a vector last word first

  try {
    root.parse(words);
  } catch (const CLI::ExtrasError&) {
    inv.command = parsedName();
    const Sub* sub = nullptr;
    for (const auto& s2 : subs) {
      if (s2.name == inv.command) sub = &s2;
    }
    const std::string first = sub && sub->app->remaining_size() > 0 ? sub->app->remaining().front()
                              : root.remaining().empty()            ? std::string()
                                                                    : root.remaining().front();
    if (!first.empty() && first.front() == '-') {
      inv.error = "unknown flag: " + first.substr(0, first.find('='));
    } else {
      inv.error = Sprintf("unknown command \"%s\" for \"zephlark\"", first);
      inv.unknownCommand = true;
    }
    return inv;
  } catch (const std::exception& e) {  // CLI::ParseError and anything else the parser throws
    inv.command = parsedName();
    inv.error = e.what();
    return inv;
  }

  inv.command = parsedName();
  if (!afterDashes.empty() && inv.command.empty()) {
    inv.error = Sprintf("unknown command \"%s\" for \"zephlark\"", afterDashes.front());
    inv.unknownCommand = true;
    return inv;
  }
  for (auto& sub : subs) {
    if (sub.name == inv.command) {
      sub.args.insert(sub.args.end(), afterDashes.begin(), afterDashes.end());
      inv.args = sub.args;
      inv.help = sub.help;
    }
  }
  if (inv.command.empty()) {
    inv.help = rootHelp;
    return inv;
  }
  // --tui belongs to the root command alone: with a subcommand it is an unknown flag.
  if (root.count("--tui") > 0) {
    inv.error = "unknown flag: --tui";
    return inv;
  }
  inv.help = inv.help || rootHelp;
  if (!inv.help && (inv.command == "send" || inv.command == "receive") && inv.args.size() != 1) {
    inv.error = Sprintf("accepts %d arg(s), received %d", 1, inv.args.size());
  }
  return inv;
}

int RunCommandLine(int argc, const char* const* argv, AppOptions& opts, const Ctx& root) {
  const std::vector<CommandHelp> helps = commandHelps();
  const Invocation inv = ParseCommandLine(argc, argv, opts);
  if (inv.unknownCommand) {
    printErr("Error: " + inv.error + "\nRun 'zephlark --help' for usage.\n");
    return 1;
  }
  if (!inv.error.empty()) return commandLineError(helps, inv.command, inv.error);

  if (inv.help) {
    printOut(helpText(helps, *findHelp(helps, inv.command)));
    return 0;
  }
  if (inv.command.empty()) {
    // A pipe or a script cannot drive the full-screen UI; they get the numbered menu.
    if (opts.tui && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
      // The UI reads Ctrl+C as a key and ends itself on SIGTERM, SIGHUP and SIGINT, restoring the
      // terminal first.
      UnblockStopSignals();
      return ui::runTUI({opts.config.RelayAddrs(opts.relay), opts.config.ExtraSubnets});
    }
    return RunWithSignals(root, [&opts](const Ctx& ctx) { return runInteractiveMenu(opts, ctx); });
  }
  if (inv.command == "help") {
    const std::string topic = inv.args.empty() ? "" : inv.args.front();
    const CommandHelp* cmd = findHelp(helps, topic);
    if (cmd == nullptr) {
      printOut(Sprintf("Unknown help topic %v\n", inv.args));
      cmd = &helps.front();
    }
    printOut(helpText(helps, *cmd));
    return 0;
  }
  if (inv.command == "version") {
    printOut(Sprintf("ZephLark version %s\n", kVersion));
    return 0;
  }
  const std::string& arg = inv.args.front();
  if (inv.command == "send") {
    return RunWithSignals(root, [&](const Ctx& ctx) { return runSend(opts, arg, ctx); });
  }
  return RunWithSignals(root, [&](const Ctx& ctx) { return runReceive(opts, arg, ctx); });
}

}  // namespace zl::app
