// The relay server: clients name a room in a length-framed "room:" text, wait (kept alive by
// 0x01 bytes) until a partner names the same room, and are then joined into a byte pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "limiter.h"

namespace zl::relay {

struct Options {
  std::string listen = ":7415";    // "host:port"; an empty host listens on every interface
  std::string metrics;             // "host:port" for GET /metrics; empty: no endpoint
  std::string password;            // empty: open relay
  std::size_t maxWaiting = 10000;  // clients not yet paired, handshaking ones included
  std::size_t maxPairs = 2000;     // pairs forwarding at once
  unsigned threads = 0;            // forwarding loops; 0: one per core, at most 16
  Limits limits;                   // per source address
  std::chrono::milliseconds keepAlive{5000};          // 0x01 to waiting clients this often
  std::chrono::milliseconds handshakeTimeout{30000};  // connect to room frame
  std::chrono::milliseconds waitTimeout{600000};      // waiting for a partner
  std::chrono::milliseconds idleTimeout{600000};      // a pair with no traffic either way
};

class Server {
 public:
  // Binds the listening socket (and the metrics endpoint's, when asked for). Errors read
  // "listen <addr>: <reason>" or "metrics: listen <addr>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const Options& opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:41234").
  const std::string& Addr() const { return addr_; }
  // The metrics endpoint's bound address; empty without one.
  const std::string& MetricsAddr() const;
  // Serves until `stopFd` becomes readable (a signalfd or an eventfd), then closes every client
  // and pair and returns. Log lines go to standard error.
  void Run(int stopFd);

 private:
  struct Impl;
  Server(std::unique_ptr<Impl> impl, std::string addr);
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace zl::relay
