// The command tree: parses the command line and runs the chosen command.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"
#include "base/context.h"

namespace zl::app {

// What the command line asks for.
struct Invocation {
  std::string command;            // "send", "receive", "version", "help", or "" for the root
  std::vector<std::string> args;  // the command's positional arguments
  bool help = false;              // -h/--help was given
  std::string error;              // a command-line error; empty when the line is valid
  bool unknownCommand = false;    // the error is an unknown command of the root
};

// Parses `argv` and stores the option values in `opts`. Prints nothing and runs nothing.
Invocation ParseCommandLine(int argc, const char* const* argv, AppOptions& opts);

// Parses `argv`, fills the command-line fields of `opts` and runs the selected command.
// Returns the process exit status: 1 for a command-line error, a `send` path that does not
// exist, or a `send`/`receive` that did not complete; 130 or 143 for a transfer that SIGINT or
// SIGTERM interrupted; 0 otherwise (leaving the menu included). `root` is the process's root
// context: the commands run under a child of it that the stop signals cancel. Blocks for as long
// as the command runs.
int RunCommandLine(int argc, const char* const* argv, AppOptions& opts, const Ctx& root);

}  // namespace zl::app
