// Log lines: a component hands each line to its callback when one is set, and otherwise prints
// it to standard output. The standard logger writes time-stamped lines to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zl {

using LogFn = std::function<void(const std::string&)>;

// Hands `line` to `fn` when set; otherwise writes it and a line break to standard output and
// flushes, so a script reading the output sees it at once.
void emitLog(const LogFn& fn, const std::string& line);

// Writes "YYYY/MM/DD HH:MM:SS <line>\n" (local time) to standard error.
void logStd(std::string_view line);

// Writes `text` to standard output and flushes.
void printOut(std::string_view text);

}  // namespace zl
