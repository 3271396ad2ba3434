// One stream through a pair of connected sockets, for the relay benchmarks: a writer thread
// sends the bytes in 1 MiB writes while the caller's thread reads them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "net/tcp.h"

struct PumpResult {
  std::uint64_t got = 0;  // bytes the reader saw
  double seconds = 0;     // from the first write to the last read
};

inline PumpResult pumpBytes(zl::net::TcpConn& from, zl::net::TcpConn& to, std::uint64_t bytes) {
  auto start = zl::Clock::now();
  std::thread writer([&from, bytes] {
    std::vector<std::uint8_t> buf(1 << 20, 0xa5);
    for (std::uint64_t sent = 0; sent < bytes;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
      if (!from.Write(std::span(buf).first(n))) return;
      sent += n;
    }
  });
  std::vector<std::uint8_t> buf(1 << 20);
  PumpResult r;
  while (r.got < bytes) {
    auto n = to.Read(buf);
    if (!n) break;
    r.got += *n;
  }
  writer.join();
  r.seconds = std::chrono::duration<double>(zl::Clock::now() - start).count();
  return r;
}
