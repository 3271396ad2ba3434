// Catches SIGWINCH, SIGTERM, SIGHUP and SIGINT while a program runs and turns them into bytes on a
// pipe that the loop polls. Only one watcher exists at a time in a process.
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace zl::tui {

class SignalWatch {
 public:
  // Installs the handlers, remembering the ones they replace, and unblocks the signals in the
  // calling thread (a thread that blocked them would never see them). Call it and destroy the
  // watcher on the same thread.
  [[nodiscard]] static Result<std::unique_ptr<SignalWatch>> Start();
  // Puts the previous handlers and the calling thread's signal mask back.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Readable when a signal has arrived.
  int fd() const { return read_.get(); }
  // The signals that arrived since the last call, oldest first.
  std::vector<int> Take();

 private:
  SignalWatch() = default;
  UniqueFd read_, write_;
  bool installed_ = false;
  sigset_t previousMask_{};
};

}  // namespace zl::tui
