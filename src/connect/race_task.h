// The tasks of a connection race: each delivers a link or an error into a shared queue, and the
// race waits for the first link or for every error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/queue.h"
#include "base/result.h"
#include "net/direct.h"

namespace zl::connect {

using RaceOutcome = Result<std::unique_ptr<net::UnifiedConn>>;
using RaceResults = BoundedQueue<RaceOutcome>;

// Calls `fn`; whatever it throws becomes the error "<what>: unexpected exception" in `results`,
// so a race that counts its tasks' results still hears from this one.
inline void DeliverOrFail(RaceResults& results, const std::string& what,
                          const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    (void)results.tryPush(fail(ErrorKind::kOther, what + ": unexpected exception"));
  }
}

// Runs `fn` as with DeliverOrFail on a thread that the returned object joins.
inline std::jthread StartRaceTask(std::shared_ptr<RaceResults> results, std::string what,
                                  std::function<void()> fn) {
  return std::jthread([results = std::move(results), what = std::move(what), fn = std::move(fn)] {
    DeliverOrFail(*results, what, fn);
  });
}

}  // namespace zl::connect
