#include "base/log.h"

#include <cstdio>
#include <ctime>

namespace zl {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void emitLog(const LogFn& fn, const std::string& line) {
  if (fn) {
    fn(line);
    return;
  }
  std::string withBreak = line;
  withBreak += '\n';
  printOut(withBreak);
}

void logStd(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zl
