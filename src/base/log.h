// Console output: every line meant for a terminal goes through here, and here control characters
// are shown as escapes, so that text from outside (a peer's file name, a LAN host's alias, a
// relay's error) cannot move the cursor, clear the screen or retitle the terminal, whichever
// call site printed it. A component hands each log line to its callback when one is set (the
// callback's owner shows it safely) and otherwise prints it to standard output. The standard
// logger writes time-stamped lines to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zl {

using LogFn = std::function<void(const std::string&)>;

// Hands `line` to `fn` when set; otherwise writes it and a line break to standard output and
// flushes, so a script reading the output sees it at once. Line breaks and carriage returns
// that open the line are kept (they place it); every other control character is escaped.
void emitLog(const LogFn& fn, const std::string& line);

// Writes "YYYY/MM/DD HH:MM:SS <line>\n" (local time) to standard error, control characters
// escaped.
void logStd(std::string_view line);

// Writes `text` to standard output and flushes. Line breaks and carriage returns pass (our own
// texts place lines with them; outside text reaches here escaped through OutsideText); every
// other control character is shown as an escape.
void printOut(std::string_view text);

// Moves the cursor home and erases the screen.
void ClearScreen();

// `text` as printOut writes it.
std::string ConsoleSafe(std::string_view text);
// `line` as emitLog writes it, without the final line break.
std::string LogLineSafe(std::string_view line);

}  // namespace zl
