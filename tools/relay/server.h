// The relay server: clients name a room in a length-framed "room:" text, wait (kept alive by
// 0x01 bytes) until a partner names the same room, and are then joined into a byte pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace zl::relay {

struct Options {
  std::string listen = ":7415";   // "host:port"; an empty host listens on every interface
  std::string password;           // empty: open relay
  std::size_t maxWaiting = 1024;  // clients not yet paired, handshaking ones included
  std::size_t maxPairs = 512;     // pipes forwarding at once
  std::chrono::milliseconds keepAlive{5000};          // 0x01 to waiting clients this often
  std::chrono::milliseconds handshakeTimeout{30000};  // connect to room frame
  std::chrono::milliseconds waitTimeout{600000};      // waiting for a partner
  std::chrono::milliseconds idleTimeout{600000};      // a pipe with no traffic either way
};

class Server {
 public:
  // Binds the listening socket. Errors read "listen <addr>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const Options& opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:41234").
  const std::string& Addr() const { return addr_; }
  // Serves until `stopFd` becomes readable (a signalfd or an eventfd), then closes every client
  // and pipe and returns. Log lines go to standard error.
  void Run(int stopFd);

 private:
  Server(Options opts, UniqueFd fd, std::string addr);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace zl::relay
