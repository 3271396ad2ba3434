// Test-only: an invite callback that keeps every invite with the time it arrived.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "discovery/message.h"

namespace zl::discovery::testing {

class InviteInbox {
 public:
  std::function<void(const MulticastMessage&)> fn() {
    return [this](const MulticastMessage& m) {
      std::lock_guard lock(mu_);
      got_.emplace_back(Clock::now(), m);
      cv_.notify_all();
    };
  }
  // Waits until at least `n` invites have arrived; false when `limit` passes first.
  bool waitCount(std::size_t n, Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<TimePoint, MulticastMessage>> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<TimePoint, MulticastMessage>> got_;
};

}  // namespace zl::discovery::testing
