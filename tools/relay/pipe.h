// Forwarding between two paired relay clients: bytes pass unchanged in both directions, with
// back-pressure (a full receiver stops reads from its sender), on two threads of the pair's own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"

namespace zl::relay {

class Pipe {
 public:
  // Starts forwarding between `a` and `b` (connected sockets). The pipe ends when both
  // directions have ended, when one side fails (both are then shut down), when no byte has
  // moved for `idle`, or on Stop().
  Pipe(std::string room, UniqueFd a, UniqueFd b, std::chrono::milliseconds idle);
  ~Pipe();  // stops and joins
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Shuts both sockets down, which ends both directions at once. Any thread.
  void Stop();
  bool Finished() const { return finished_.load() == 2; }
  const std::string& Room() const { return room_; }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  void forward(int src, int dst, std::stop_token stop);
  void touch();

  std::string room_;
  UniqueFd a_, b_;
  std::chrono::milliseconds idle_;
  std::atomic<std::int64_t> lastActivity_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> finished_{0};
  std::jthread ab_, ba_;  // last: they stop before the sockets close
};

}  // namespace zl::relay
