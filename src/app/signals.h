// Stop signals: SIGINT and SIGTERM cancel a context instead of killing the process, so that a
// running transfer ends through its normal cancel path (the peer is told, .partial files stay).
#pragma once

#include <functional>

#include "base/context.h"

namespace zl::app {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the
// mask. main calls it first, before any thread exists, so that the signals reach only the
// watcher that RunWithSignals starts.
void BlockStopSignals();
// Undoes BlockStopSignals for the calling thread and the threads it starts later. A front end
// that handles the signals itself (the full-screen UI) calls it instead of RunWithSignals.
void UnblockStopSignals();

// Runs `fn` with a child of `root` that the first SIGINT or SIGTERM cancels; a second one ends
// the process at once with status 128 + signal. Returns fn's status, except that a non-zero
// status after a stop signal becomes 128 + signal (130 for SIGINT, 143 for SIGTERM): the command
// ended because it was interrupted. A zero status stays zero (the work completed regardless).
// Blocks until `fn` returns; the signals must be blocked (BlockStopSignals).
int RunWithSignals(const Ctx& root, const std::function<int(const Ctx&)>& fn);

}  // namespace zl::app
