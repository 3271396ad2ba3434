/*
 * Test streams over a connected loopback TCP socket. Read and Write first wait in waitFor, which
 * polls against the stored read or write deadline and notices Close from another thread, then use
 * non-blocking recv and send. makeSocketPair connects a client to a one-shot listener and returns
 * both ends, optionally with smaller socket buffers.
 */
#include "transfer/testing/socket_pair.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace zl::transfer::testing {

// Polls in slices of at most one second and checks closed_ around each poll. For example, 2500 ms
// left gives polls of 1000, 1000 and 500 ms, then a timeout error. TimePoint::max means no
// deadline, so poll gets -1.
Result<void> SocketStream::waitFor(short events, TimePoint at, const char* op) {
  for (;;) {
    if (closed_.load()) return fail(closedError());
    int timeoutMs = -1;
    if (at != TimePoint::max()) {
      // Rounding up means 0.4 ms left still polls for 1 ms instead of failing before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
      if (left <= 0) return fail(sysError(op, "tcp", ETIMEDOUT));
      timeoutMs = left > 1000 ? 1000 : static_cast<int>(left);
    }
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    // EINTR falls through, so the loop recomputes the time left and polls again.
    if (n < 0 && errno != EINTR) return fail(sysError(op, "tcp", errno));
    if (closed_.load()) return fail(closedError());
    if (n > 0) return {};
  }
}

Result<std::size_t> SocketStream::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto ready = waitFor(POLLIN, readAt_.load(), "read");
    if (!ready) return fail(ready.error());
    // Readiness from poll may not hold by the time recv runs; EAGAIN goes back to waiting.
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    // Checked before n == 0 so that a shutdown from Close reports closed rather than end of
    // stream.
    if (closed_.load()) return fail(closedError());
    if (n == 0) return fail(eofError());
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sysError("read", "tcp", errno));
  }
}

Result<void> SocketStream::Write(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto ready = waitFor(POLLOUT, writeAt_.load(), "write");
    if (!ready) return fail(ready.error());
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal; partial
    // sends loop until the whole buffer is out.
    ssize_t n =
        ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (closed_.load()) return fail(closedError());
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sysError("write", "tcp", errno));
  }
  return {};
}

void SocketStream::Close() {
  // shutdown wakes a poll blocked on another thread; the descriptor is closed by the owner.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> makeSocketPair(
    int bufferBytes) {
  // Loopback TCP rather than a Unix socket pair: after one end closes, the other can still
  // write and then read what was sent before the close, as on a real link.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets bind pick a free port, which getsockname then writes back into addr for connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Any failed setup step returns a pair of nulls.
    return {};
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bufferBytes > 0) {
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {};
  }
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) return {};
  if (bufferBytes > 0) {
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  return {std::make_shared<SocketStream>(std::move(client)),
          std::make_shared<SocketStream>(std::move(server))};
}

}  // namespace zl::transfer::testing
