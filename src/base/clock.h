// Time points and deadlines for blocking operations.
#pragma once

#include <chrono>

namespace zl {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;  // NOLINT: literals only (1s, 500ms)

// A point in time after which a blocking operation gives up. `never()` waits forever.
struct Deadline {
  TimePoint at = TimePoint::max();

  static Deadline never() { return {}; }
  static Deadline after(Duration d) { return {Clock::now() + d}; }
  bool isNever() const { return at == TimePoint::max(); }
  bool passed() const { return !isNever() && Clock::now() >= at; }
  // Time left, never negative; Duration::max() for never.
  Duration remaining() const {
    if (isNever()) return Duration::max();
    auto left = at - Clock::now();
    return left < Duration::zero() ? Duration::zero() : left;
  }
  friend bool operator==(const Deadline&, const Deadline&) = default;
};

}  // namespace zl
