#include "transfer/callbacks.h"

#include <unistd.h>

#include <algorithm>

namespace zl::transfer {

std::string localHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

double percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  return std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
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
