#include "app/console.h"

#include "base/log.h"

namespace zl::app {

// TODO(cleanup): replace with the console transfer flows once the transfer engine lands.
bool doSend(const AppOptions& /*opts*/, const std::string& /*path*/) {
  printOut("Error: transfers are not available in this build\n");
  return false;
}

bool doReceive(const AppOptions& /*opts*/, const std::string& /*code*/) {
  printOut("Error: transfers are not available in this build\n");
  return false;
}

}  // namespace zl::app
