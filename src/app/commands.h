// The command tree: parses the command line and runs the chosen command.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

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
// exist, or a `send`/`receive` that did not complete; 0 otherwise (leaving the menu included).
// Blocks for as long as the command runs.
int RunCommandLine(int argc, const char* const* argv, AppOptions& opts);

}  // namespace zl::app
