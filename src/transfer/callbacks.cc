/*
 * Small helpers for transfer front ends: the host name, progress percentages, readable sizes,
 * capped path lists in logs and the acknowledgement interval per link type.
 */
#include "transfer/callbacks.h"

#include <unistd.h>

#include <algorithm>

#include "base/format.h"

namespace zl::transfer {

std::string localHostname() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays NUL-terminated even if the name fills the
  // rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

double percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  // 3 done of 4 gives 75; a done count above total still shows 100.
  return std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

std::string formatSize(std::int64_t bytes) {
  constexpr double kKB = 1024.0, kMB = 1048576.0, kGB = 1073741824.0;
  const auto b = static_cast<double>(bytes);
  if (bytes >= 1073741824) return Sprintf("%.2f GB", b / kGB);
  if (bytes >= 1048576) return Sprintf("%.2f MB", b / kMB);
  // Tested after the larger units; 1023 prints as "1023 B" and 1536 falls through to "1.50 KB".
  if (bytes < 1024) return Sprintf("%d B", bytes);
  return Sprintf("%.2f KB", b / kKB);
}

void logPathList(const std::function<void(const std::string&)>& log, const std::string& header,
                 const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 20;
  if (paths.empty()) return;
  log(header);
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) log(Sprintf("      %s", paths[i]));
  // With 25 paths, 20 lines are logged and then one line counting the other 5.
  if (paths.size() > kShown) log(Sprintf("      ... 还有 %d 个", paths.size() - kShown));
}

std::int64_t chunkAckIntervalFor(net::ConnType type) {
  switch (type) {
    case net::ConnType::kLAN:
    case net::ConnType::kDirect:
    case net::ConnType::kLANRelay:
      return 16 << 20;
    case net::ConnType::kRelay:
      break;
  }
  return 1 << 20;
}

}  // namespace zl::transfer
