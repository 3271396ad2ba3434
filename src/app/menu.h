// The numbered text menu: send, receive, settings, exit.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/options.h"

namespace zl::app {

// Reads lines from standard input until the user leaves, a transfer completes, or the input
// ends. SIGINT and SIGTERM print the farewell and end the process with status 0 at any moment.
void runInteractiveMenu(AppOptions& opts);

void printBanner();
void printMenu();

// One line of input without its line break and surrounding white space; nullopt at the end
// of input.
std::optional<std::string> readLine(std::istream& in);
// `s` without leading and trailing double and single quotes (a pasted quoted path).
std::string trimQuotes(std::string_view s);

bool menuSendFile(AppOptions& opts, std::istream& in);
bool menuReceiveFile(AppOptions& opts, std::istream& in);
void menuSettings(AppOptions& opts, std::istream& in);
void waitEnter(std::istream& in);

}  // namespace zl::app
