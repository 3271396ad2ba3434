#include "transfer/testing/socket_pair.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace zl::transfer::testing {

Result<void> SocketStream::waitFor(short events, TimePoint at, const char* op) {
  for (;;) {
    if (closed_.load()) return fail(closedError());
    int timeoutMs = -1;
    if (at != TimePoint::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
      if (left <= 0) return fail(sysError(op, "unix", ETIMEDOUT));
      timeoutMs = left > 1000 ? 1000 : static_cast<int>(left);
    }
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno != EINTR) return fail(sysError(op, "unix", errno));
    if (closed_.load()) return fail(closedError());
    if (n > 0) return {};
  }
}

Result<std::size_t> SocketStream::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto ready = waitFor(POLLIN, readAt_.load(), "read");
    if (!ready) return fail(ready.error());
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (closed_.load()) return fail(closedError());
    if (n == 0) return fail(eofError());
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sysError("read", "unix", errno));
  }
}

Result<void> SocketStream::Write(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto ready = waitFor(POLLOUT, writeAt_.load(), "write");
    if (!ready) return fail(ready.error());
    ssize_t n =
        ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (closed_.load()) return fail(closedError());
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sysError("write", "unix", errno));
  }
  return {};
}

void SocketStream::Close() {
  // shutdown wakes a poll blocked on another thread; the descriptor is closed by the owner.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> makeSocketPair(
    int bufferBytes) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  if (bufferBytes > 0) {
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  return {std::make_shared<SocketStream>(UniqueFd(fds[0])),
          std::make_shared<SocketStream>(UniqueFd(fds[1]))};
}

}  // namespace zl::transfer::testing
