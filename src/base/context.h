// Context: cancellation with a parent, an optional deadline, err() and done-callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace zl {

class Context;
using Ctx = std::shared_ptr<Context>;

// A cancellation scope. A child is done when its parent is done, when cancel() is called,
// or when its deadline passes. err() tells why: "context canceled" or "context deadline
// exceeded". All members are safe to call from any thread. A child keeps its parent alive.
// Destroying a Context cancels it (and so its children that are still alive elsewhere), the way
// a scope that ends releases what it started.
class Context {
 public:
  // A root context that is never done on its own.
  static Ctx Background();
  static Ctx WithCancel(const Ctx& parent);
  static Ctx WithDeadline(const Ctx& parent, TimePoint at);
  static Ctx WithTimeout(const Ctx& parent, Duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const { return reason_.load(std::memory_order_acquire) != kNone; }
  // nullopt while not done; afterwards the canceled or deadline-exceeded error.
  std::optional<Error> err() const;
  std::stop_token token() const { return src_.get_token(); }
  // The effective deadline (the earliest of its own and its ancestors'), if any.
  std::optional<TimePoint> deadline() const { return deadline_; }
  // Sleeps for `d` unless the context is done first. Returns true when the full time passed.
  bool sleepFor(Duration d) const;

  // Registers `fn` to run once when the context is done (at once if it already is). The
  // callback is unregistered when the returned handle is destroyed.
  using DoneHandle = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] DoneHandle onDone(std::function<void()> fn) const;

 private:
  enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };
  Context() = default;
  void stopWith(int reason);
  static Ctx make(const Ctx& parent, std::optional<TimePoint> at);

  std::stop_source src_;
  std::atomic<int> reason_{kNone};
  std::optional<TimePoint> deadline_;
  Ctx parent_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  // The entry of the deadline in the process's timer service, 0 when there is none (any more).
  std::atomic<std::uint64_t> timerId_{0};
};

// Sleeps for `d` unless `stop` is requested first. Returns true when the full time passed.
bool sleepFor(std::stop_token stop, Duration d);

// How many context deadlines are waiting to pass, process-wide (tests and diagnostics).
std::size_t PendingContextDeadlines();

}  // namespace zl
