/*
 * Makes text safe for a terminal before writing it. ConsoleSafe keeps every line break and
 * carriage return, LogLineSafe keeps only those at the start of a line, and logStd escapes
 * everything after a time stamp. All three leave the actual escaping to EscapeControl. Each write
 * is flushed at once.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace zl {
namespace {

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The C1 controls in UTF-8 (U+0080..U+009F): some terminals act on them like on ESC sequences.
bool isC1At(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

}  // namespace

std::string ConsoleSafe(std::string_view text) {
  // Runs without control characters are copied whole; the rest goes through the escaper.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (!isControl(c) && !isC1At(text, i)) continue;
    out.append(text.substr(start, i - start));
    // A C1 control is two bytes, so both go to the escaper together and the loop skips the second
    // byte.
    const std::size_t len = isC1At(text, i) ? 2 : 1;
    out += EscapeControl(text.substr(i, len));
    i += len - 1;
    start = i + 1;
  }
  out.append(text.substr(start));
  return out;
}

std::string LogLineSafe(std::string_view line) {
  std::size_t lead = line.find_first_not_of("\r\n");
  // An empty line, or one made only of line breaks, is returned as it is.
  if (lead == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, lead));
  // "\nfoo\x1b" keeps its leading "\n" and shows the rest as "foo\x1b".
  out += EscapeControl(line.substr(lead));
  return out;
}

void printOut(std::string_view text) { writeOut(ConsoleSafe(text)); }

// Written directly, not through ConsoleSafe, which would escape the ESC bytes.
void ClearScreen() { writeOut("\033[H\033[2J"); }

void emitLog(const LogFn& fn, const std::string& line) {
  if (fn) {
    fn(line);
    return;
  }
  std::string out = LogLineSafe(line);
  out += '\n';
  writeOut(out);
}

void logStd(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  // One final line break is dropped before escaping, so it is not shown as "\n" and the line ends
  // with the single break added below.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  out += EscapeControl(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zl
