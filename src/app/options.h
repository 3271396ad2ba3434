// Values set once at start-up and read by every front end.
#pragma once

#include <string>

#include "state/config.h"

namespace zl::app {

inline constexpr const char* kVersion = "1.0.0";

struct AppOptions {
  state::Config config;      // loaded once, before the command line is parsed
  std::string output = ".";  // receive --output
  std::string addr;          // receive --addr: a direct sender address
  std::string relay;         // --relay: put in front of the configured relays
  bool tui = true;           // root --tui
  bool json = false;         // send/receive --json: JSON Lines events instead of the human lines
  bool quiet = false;        // send/receive --quiet: no progress lines and no discovery chatter
};

}  // namespace zl::app
