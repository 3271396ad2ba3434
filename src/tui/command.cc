/*
 * Builds Cmd values: Batch drops empty commands and unwraps a single one, Quit sets the quit flag,
 * and Tick sleeps on a task thread before making its message.
 */
#include "base/context.h"
#include "tui/program.h"

namespace zl::tui {

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  Cmd out;
  out.batch = std::move(cmds);
  return out;
}

Cmd Quit() {
  Cmd out;
  out.quit = true;
  return out;
}

Cmd Tick(std::chrono::milliseconds d, std::function<Msg()> make) {
  Cmd out;
  out.run = [d, make = std::move(make)](std::stop_token stop) -> Msg {
    // A stop during the sleep gives an empty Msg, which is never sent.
    if (!sleepFor(stop, d)) return {};
    return make();
  };
  return out;
}

}  // namespace zl::tui
