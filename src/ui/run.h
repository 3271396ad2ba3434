// The full-screen front end.
#pragma once

#include "ui/backend.h"

namespace zl::ui {

// Runs the full-screen UI on the terminal of standard input and output until the user quits.
// Returns the exit status: 0 after quitting, 1 when the terminal could not be driven (after
// printing "Error: <reason>"), 128 + the signal number after SIGTERM, SIGHUP or SIGINT. Output that
// anything else writes to standard output or error while the UI runs is discarded, so it cannot
// tear the screen.
int runTUI(const TransferSettings& settings);

}  // namespace zl::ui
