// The plain console flows of the `send` and `receive` commands.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"
#include "base/context.h"
#include "transfer/callbacks.h"

namespace zl::app {

// Sends the file or directory at `path`, printing progress to standard output (JSON Lines events
// with opts.json, less with opts.quiet). Returns whether the transfer completed; failures are
// reported by the printed lines. Cancelling `ctx` ends the transfer through its cancel path (the
// peer is told, .partial files stay); the flow then returns false.
bool doSend(const AppOptions& opts, const std::string& path, const Ctx& ctx);
// Receives into opts.output from the sender with pairing code `code`.
bool doReceive(const AppOptions& opts, const std::string& code, const Ctx& ctx);

using transfer::formatSize;

}  // namespace zl::app
