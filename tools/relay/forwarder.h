// Forwarding between paired relay clients on an event loop: one thread and one epoll set carry
// any number of pairs. Each direction of a pair moves bytes by splice through a kernel pipe of its
// own, so they never pass through user space, and each direction has its own back-pressure: a
// reader that stops reading fills its pipe, and then its sender's bytes stay in the kernel until
// it reads again, while the other direction and every other pair go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "metrics.h"

namespace zl::relay {

class Forwarder {
 public:
  // Called on the forwarder's thread when a pair has ended, with its room and the bytes it
  // carried both ways.
  using OnEnd = std::function<void(const std::string& room, std::uint64_t bytes)>;

  // Starts the loop thread. A pair ends when both directions have ended (each end of stream is
  // passed on as a half close), when one side fails (both are then shut down), or when no byte
  // has moved for `idle`. `metrics` must outlive the forwarder.
  Forwarder(std::chrono::milliseconds idle, Metrics& metrics, OnEnd onEnd);
  // Closes every pair and joins the thread.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Hands over two connected sockets to be joined. Any thread; returns at once.
  void Add(std::string room, UniqueFd a, UniqueFd b);

 private:
  struct Pair;
  struct Loop;
  void run();

  std::chrono::milliseconds idle_;
  Metrics& metrics_;
  OnEnd onEnd_;
  UniqueFd wake_;  // eventfd: new pairs or stop
  std::mutex mu_;
  struct Incoming {
    std::string room;
    UniqueFd a, b;
  };
  std::vector<Incoming> incoming_;  // under mu_
  bool stopping_ = false;           // under mu_
  std::jthread thread_;             // last: stops before the members it uses
};

}  // namespace zl::relay
