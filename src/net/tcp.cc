/*
 * Provides blocking-style TCP reads, writes, dials and accepts built on non-blocking sockets. Each
 * operation tries the system call first and, on EAGAIN, waits in poll bounded by a deadline, then
 * retries. Deadlines sit in atomics as raw clock counts so other threads may move them. Close only
 * shuts the socket down, which wakes any poll in progress while the descriptor stays valid until
 * destruction. DialTcp resolves the name and tries each address through connectOne.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "net/addr.h"

namespace zl::net {
namespace {

// Sentinel that encode and decode map to and from Deadline::never(), so the atomics hold plain
// integers.
constexpr std::int64_t kNever = INT64_MAX;

std::int64_t encode(Deadline d) { return d.isNever() ? kNever : d.at.time_since_epoch().count(); }
Deadline decode(std::int64_t v) {
  if (v == kNever) return Deadline::never();
  return Deadline{TimePoint(Duration(v))};
}

// Milliseconds to hand to poll for `d`: -1 for never, at least 1 while time is left, capped so
// long waits re-check the deadline now and then.
int pollTimeout(Deadline d) {
  if (d.isNever()) return -1;
  // Rounding up keeps a sub-millisecond remainder from becoming a busy zero timeout: 0.3 ms left
  // gives 1, and 1500.2 ms gives 1501.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d.remaining()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string remoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

TcpConn::TcpConn(UniqueFd fd)
    : fd_(std::move(fd)),
      local_(localText(fd_.get())),
      remote_(remoteText(fd_.get())),
      readDeadline_(kNever),
      writeDeadline_(kNever) {
  // Read, Write and waitReady rely on EAGAIN to reach poll, where deadlines and Close take effect,
  // so a blocking socket is switched to non-blocking.
  int flags = fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

// Atomic so a deadline can move while another thread is in Read or Write. The new value is used
// the next time the call would block.
void TcpConn::SetReadDeadline(Deadline d) { readDeadline_.store(encode(d)); }
void TcpConn::SetWriteDeadline(Deadline d) { writeDeadline_.store(encode(d)); }
Deadline TcpConn::readDeadline() const { return decode(readDeadline_.load()); }
Deadline TcpConn::writeDeadline() const { return decode(writeDeadline_.load()); }

void TcpConn::Close() {
  // The exchange lets only the first call shut down. Using shutdown rather than close keeps the
  // descriptor number from being reused while another thread is still in recv, send or poll.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_.get(), SHUT_RDWR);
}

Error TcpConn::opError(std::string_view op, int err) const {
  return sysError(op, Sprintf("tcp %s->%s", local_, remote_), err);
}

Result<void> TcpConn::waitReady(short events, Deadline deadline, std::string_view op) {
  for (;;) {
    // Checked before polling and again after a wakeup, because the shutdown in Close is what wakes
    // poll and must read as closed, not ready.
    if (closed()) return fail(opError(op, EBADF));
    if (deadline.passed()) return fail(opError(op, ETIMEDOUT));
    pollfd p{fd_.get(), events, 0};
    // A timeout (0) or EINTR loops back to the deadline check, which returns ETIMEDOUT once the
    // deadline is past.
    int r = ::poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return fail(opError(op, errno));
    if (r > 0) {
      if (closed()) return fail(opError(op, EBADF));
      return {};
    }
  }
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (closed()) return fail(opError("read", EBADF));
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // A zero return after Close comes from the shutdown, so it reads as the closed error rather
    // than the peer's end.
    if (n == 0) {
      if (closed()) return fail(opError("read", EBADF));
      return fail(eofError());
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return fail(opError("read", err));
    auto ready = waitReady(POLLIN, readDeadline(), "read");
    if (!ready) return fail(ready.error());
  }
}

Result<void> TcpConn::Write(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed()) return fail(opError("write", EBADF));
    // Partial sends advance done, and the loop sends the rest. MSG_NOSIGNAL turns a dead link into
    // EPIPE.
    ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return fail(opError("write", err));
    auto ready = waitReady(POLLOUT, writeDeadline(), "write");
    if (!ready) return fail(ready.error());
  }
  return {};
}

void setKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

namespace {

// One connect attempt to one resolved address.
Result<UniqueFd> connectOne(const Ctx& ctx, const addrinfo* ai, const std::string& subject,
                            Deadline deadline) {
  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return fail(sysError("dial", subject, errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return fail(sysError("dial", subject, errno));

  // Cancellation shuts the half-open socket down, which wakes the poll below.
  int raw = fd.get();
  auto wake = ctx->onDone([raw] { ::shutdown(raw, SHUT_RDWR); });
  for (;;) {
    if (auto e = ctx->err()) return fail(e->wrap("dial " + subject));
    if (deadline.passed()) return fail(sysError("dial", subject, ETIMEDOUT));
    pollfd p{raw, POLLOUT, 0};
    int r = ::poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return fail(sysError("dial", subject, errno));
    if (r <= 0) continue;
    // Checked again after poll, so a wakeup caused by cancellation reports the context's error,
    // not a connect failure.
    if (auto e = ctx->err()) return fail(e->wrap("dial " + subject));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // SO_ERROR holds the outcome of the asynchronous connect: 0 on success, otherwise its errno.
    getsockopt(raw, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return fail(sysError("dial", subject, soErr));
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<TcpConn>> DialTcp(const Ctx& ctx, std::string_view addr, Deadline deadline) {
  std::string subject = "tcp " + std::string(addr);
  auto hp = trySplitHostPort(addr);
  if (!hp)
    return fail(ErrorKind::kOther,
                Sprintf("dial %s: address %s: missing port in address", subject, addr));
  // Cancellation is checked before the lookup, since the lookup below does not watch the context.
  if (auto e = ctx->err()) return fail(e->wrap("dial " + subject));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int gai = getaddrinfo(host, hp->port.c_str(), &hints, &res);
  // AI_ADDRCONFIG can drop every result on a host lacking that family, so the lookup is retried
  // without it.
  if (gai == EAI_ADDRFAMILY || (gai == EAI_NONAME && host != nullptr)) {
    hints.ai_flags = AI_NUMERICSERV;  // no configured address of that family: try anyway
    gai = getaddrinfo(host, hp->port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? errnoText(errno) : gai_strerror(gai);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(why[0]));
    return fail(ErrorKind::kOther, Sprintf("dial %s: lookup %s: %s", subject, hp->host, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);

  std::optional<Error> last;
  // Addresses are tried in resolver order, and the last failure is returned. A done context or
  // passed deadline stops the walk.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ctx, ai, subject, deadline);
    if (fd) return std::make_unique<TcpConn>(std::move(*fd));
    last = fd.error();
    if (ctx->done() || deadline.passed()) break;
  }
  return fail(*last);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(int port) {
  std::string subject = Sprintf(":%d", port);
  auto bindOn = [port](int family) -> Result<UniqueFd> {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Error(errnoKind(errno), errnoText(errno), errno));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
      int off = 0;
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      sa.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      return fail(Error(errnoKind(errno), "bind: " + errnoText(errno), errno));
    }
    return fd;
  };

  auto fd = bindOn(AF_INET6);
  // Only a missing IPv6 family or address falls back to IPv4. Other bind failures, such as the
  // port being in use, are returned.
  if (!fd && (fd.error().sysErrno() == EAFNOSUPPORT || fd.error().sysErrno() == EADDRNOTAVAIL)) {
    fd = bindOn(AF_INET);  // a host or namespace without IPv6
  }
  if (!fd) return fail(fd.error().wrap("listen tcp " + subject));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname gives the port actually bound, so Listen(0) reports the system's choice.
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::string text =
      ss.ss_family == AF_INET6 ? Sprintf("[::]:%d", bound) : Sprintf("0.0.0.0:%d", bound);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*fd), bound, std::move(text)));
}

void TcpListener::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Ctx& ctx) {
  const std::string subject = "tcp " + addr_;
  // Cancellation closes the listener, which wakes the poll below. The listener stays closed, so it
  // cannot accept again.
  auto wake = ctx->onDone([this] { Close(); });
  for (;;) {
    if (auto e = ctx->err()) return fail(*e);
    if (closed_.load(std::memory_order_acquire)) return fail(sysError("accept", subject, EBADF));
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(UniqueFd(fd));
    int err = errno;
    // ECONNABORTED means a client left before being accepted, so the next one is awaited.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (auto e = ctx->err()) return fail(*e);
      if (closed_.load(std::memory_order_acquire)) return fail(sysError("accept", subject, EBADF));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: back off briefly instead of spinning.
        ctx->sleepFor(50ms);
        continue;
      }
      return fail(sysError("accept", subject, err));
    }
    pollfd p{fd_.get(), POLLIN, 0};
    // No timeout: only a new connection or the shutdown from Close wakes this poll.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(sysError("accept", subject, errno));
  }
}

}  // namespace zl::net
