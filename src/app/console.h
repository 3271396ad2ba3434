// The plain console flows of the `send` and `receive` commands.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"
#include "transfer/callbacks.h"

namespace zl::app {

// Sends the file or directory at `path`, printing progress to standard output. Returns
// whether the transfer completed; failures are reported by the printed lines.
bool doSend(const AppOptions& opts, const std::string& path);
// Receives into opts.output from the sender with pairing code `code`.
bool doReceive(const AppOptions& opts, const std::string& code);

using transfer::formatSize;

}  // namespace zl::app
