// Forwarding throughput of a relay on loopback, beside a direct loopback TCP stream measured the
// same way in the same run:   relay_bench RELAY_ADDR [BYTES]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/relay_client.h"
#include "net/tcp.h"
#include "tcp_pump.h"

namespace {

using zl::net::TcpConn;

// Sends `bytes` from `from` to `to` in 1 MiB writes; returns bytes per second seen by the reader.
double pump(TcpConn& from, TcpConn& to, std::uint64_t bytes) {
  const auto [got, secs] = pumpBytes(from, to, bytes);
  if (got != bytes) {
    std::fprintf(stderr, "relay_bench: only %llu of %llu bytes arrived\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return static_cast<double>(bytes) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_bench RELAY_ADDR [BYTES]\n");
    return 2;
  }
  std::string relay = argv[1];
  std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (4ull << 30);
  auto root = zl::Context::Background();

  // Direct: one loopback TCP connection.
  auto l = zl::net::TcpListener::Listen(0);
  if (!l) return 1;
  std::unique_ptr<TcpConn> server;
  std::thread acc([&] { server = std::move(*(*l)->Accept(root)); });
  auto client = zl::net::DialTcp(root, "127.0.0.1:" + std::to_string((*l)->Port()),
                                 zl::Deadline::after(std::chrono::seconds(5)));
  acc.join();
  if (!client || !server) return 1;
  double direct = pump(**client, *server, bytes);

  // Through the relay: two clients meet in one room.
  std::string room = zl::net::relay::RoomName("bench" + std::to_string(::getpid()));
  zl::Result<std::unique_ptr<TcpConn>> a = zl::fail(zl::ErrorKind::kOther, "not run");
  std::thread t([&] { a = zl::net::relay::Connect(root, relay, room); });
  auto b = zl::net::relay::Connect(root, relay, room);
  t.join();
  if (!a || !b) {
    std::fprintf(stderr, "relay_bench: %s\n", (!a ? a.error() : b.error()).message().c_str());
    return 1;
  }
  double relayed = pump(**a, **b, bytes);

  std::printf("bytes per run:        %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("direct loopback TCP:  %.2f GB/s\n", direct / 1e9);
  std::printf("through zephlark-relay: %.2f GB/s\n", relayed / 1e9);
  std::printf("ratio relay/direct:   %.2f\n", relayed / direct);
  std::printf("target >= 1.00 GB/s:  %s\n", relayed >= 1e9 ? "met" : "NOT met");
  return 0;
}
