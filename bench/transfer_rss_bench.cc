// One end of a transfer over loopback TCP, for measuring each end's memory on its own:
//
//   transfer_rss_bench receive <output-dir>      prints "port <n>", serves one transfer
//   transfer_rss_bench send <path> <port>        sends <path> to 127.0.0.1:<port>
//
// Each end prints its elapsed time and throughput; bench/transfer_rss.sh runs both under
// /usr/bin/time -v.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/testing/socket_pair.h"

namespace {

using zl::UniqueFd;
using zl::transfer::testing::SocketStream;

// This callback throws log lines away, so printing does not mix into the timing or the output.
void quiet(const std::string&) {}

int report(const char* side, const zl::Result<void>& r, std::chrono::steady_clock::time_point t0,
           std::int64_t bytes) {
  // The elapsed time is taken before the result is checked; on failure only the error is printed
  // and the function returns 1.
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", side, r.error().message().c_str());
    return 1;
  }
  // MiB/s divides by 1,048,576; for example, 1,048,576,000 bytes in 2 s prints 500.0 MiB/s.
  std::printf("%s: %.2f s, %.1f MiB/s\n", side, sec, static_cast<double>(bytes) / 1048576.0 / sec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s receive <dir> | send <path> <port>\n", argv[0]);
    return 2;
  }
  // Each end generates its own certificate on every run before it does anything else.
  auto cert = zl::state::GenerateCertificate();
  if (!cert) return 1;
  const std::string mode = argv[1];
  if (mode == "receive") {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
    // reads it back into addr.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 1;
    }
    // The port is flushed before accept4 blocks, so a process reading this pipe can learn where to
    // connect.
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    // Exactly one connection is accepted, and this happens before the receiver is built.
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return 1;
    auto r = zl::transfer::NewSimpleReceiver(*cert, argv[2]);
    if (!r) return 1;
    (*r)->SetDiscoveryLogCallback(quiet);
    const auto t0 = std::chrono::steady_clock::now();
    auto result =
        (*r)->receive(std::make_shared<SocketStream>(std::move(conn)), zl::net::ConnType::kDirect);
    // BytesReceived is read after receive returns, so it holds the amount this transfer received.
    return report("receiver", result, t0, (*r)->BytesReceived);
  }
  if (mode == "send" && argc >= 4) {
    auto s = zl::transfer::NewSimpleSender({argv[2]}, *cert, {}, quiet);
    if (!s) return 1;
    (*s)->SetLogCallback(quiet);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port comes from atoi, so text that is not a number becomes port 0 and connect fails,
    // returning 1.
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    // The clock starts after connect succeeds, so only the transfer itself is timed.
    const auto t0 = std::chrono::steady_clock::now();
    auto result =
        (*s)->transfer(std::make_shared<SocketStream>(std::move(fd)), zl::net::ConnType::kDirect);
    return report("sender", result, t0, (*s)->TotalSize());
  }
  // An unknown mode, or send without a port, returns 2 without printing the usage text.
  return 2;
}
