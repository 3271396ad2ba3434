// The plain console flows of the `send` and `receive` commands.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"

namespace zl::app {

// Sends the file or directory at `path`, printing progress to standard output. Returns
// whether the transfer completed; failures are reported by the printed lines.
bool doSend(const AppOptions& opts, const std::string& path);
// Receives into opts.output from the sender with pairing code `code`.
bool doReceive(const AppOptions& opts, const std::string& code);

// A byte count as text: "%d B" below 1 KiB, else "%.2f KB", "%.2f MB" or "%.2f GB" in powers
// of 1024.
std::string formatSize(std::int64_t bytes);

}  // namespace zl::app
