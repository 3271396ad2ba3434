// Start-up: the single-instance lock first, then the configuration, then the command line.

#include <cstdio>

#include "app/commands.h"
#include "app/options.h"
#include "app/signals.h"
#include "base/context.h"
#include "state/config.h"
#include "state/instance_lock.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every later thread inherits the mask and the stop signals
  // reach only the watcher of the running command.
  zl::app::BlockStopSignals();
  zl::state::InstanceLock lock;
  if (auto locked = lock.Lock(); !locked) {
    std::fprintf(stderr, "Error: %s\n", locked.error().message().c_str());
    return 1;
  }

  zl::app::AppOptions opts;
  opts.config = zl::state::Load();

  const zl::Ctx root = zl::Context::Background();
  int status = zl::app::RunCommandLine(argc, argv, opts, root);
  if (status == 0) lock.Unlock();
  return status;
}
