// Test-only helpers for discovery services running in the namespaces of a NetLab: identities,
// a log sink that can be waited on, and a started service inside a host.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_discovery.h"
#include "tests/support/netlab.h"

namespace zl::discovery::testing {

inline state::DeviceID idOf(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return state::DeviceID(b);
}

inline Ipv4 ip(const char* text) { return *parseIpv4(text); }

class LogSink {
 public:
  LogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& needle) {
    std::lock_guard lock(mu_);
    return countLocked(needle) > 0;
  }
  int count(const std::string& needle) {
    std::lock_guard lock(mu_);
    return countLocked(needle);
  }
  bool waitFor(const std::string& needle, Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return countLocked(needle) > 0; });
  }
  std::string dump() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  int countLocked(const std::string& needle) {
    int n = 0;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The service is declared last so that it stops, and its tasks stop logging, before the sink
// they log into is destroyed.
struct Node {
  LogSink log;
  std::unique_ptr<LocalDiscovery> svc;
};

// Starts a service inside `host`'s namespace; its sockets and tasks stay there.
inline std::unique_ptr<Node> startNode(const zl::testing::NetLab& lab, const std::string& host,
                                       std::uint8_t seed, int port, std::string code, bool sender,
                                       std::string alias = "") {
  zl::testing::ScopedNetns in(lab.Ns(host));
  auto n = std::make_unique<Node>();
  n->svc = std::make_unique<LocalDiscovery>(idOf(seed), port, std::move(code));
  n->svc->SetLogCallback(n->log.fn());
  n->svc->SetSenderMode(sender);
  n->svc->SetAlias(std::move(alias));
  auto r = n->svc->Start();
  EXPECT_TRUE(r) << host << ": " << (r ? "" : r.error().message());
  return n;
}

template <typename Pred>
bool eventually(Duration limit, Pred pred) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace zl::discovery::testing

#define NEED_NETNS() \
  if (!zl::testing::NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns"
