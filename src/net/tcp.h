// TCP connections and listeners with deadlines, cancellation and a thread-safe Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/result.h"

namespace zl::net {

// A connected TCP socket (non-blocking underneath). Read and Write block until done, the
// deadline last set for them passes (kTimeout, "read tcp L->R: i/o timeout") or Close is
// called. Close may be called from any thread: it shuts the socket down, which wakes a blocked
// poll at once; the descriptor itself is closed only by the destructor. Errors name the
// operation and both addresses; resets read "connection reset by peer", writes to a dead link
// "broken pipe" (never a SIGPIPE), a Close "use of closed network connection", and an orderly
// end of stream is kEof "EOF". One reader and one writer may run at the same time.
class TcpConn final : public Stream {
 public:
  // Takes a connected socket.
  explicit TcpConn(UniqueFd fd);
  ~TcpConn() override = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Write(std::span<const std::uint8_t> buf) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  void Close() override;

  Deadline readDeadline() const;
  Deadline writeDeadline() const;
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }
  // "ip:port" of each end, fixed at construction.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Waits until the socket is ready for `events` (POLLIN/POLLOUT), `deadline` passes (the
  // i/o timeout error for `op`) or the connection is closed (the closed error for `op`).
  [[nodiscard]] Result<void> waitReady(short events, Deadline deadline, std::string_view op);
  // The conventional error for `op` ("read", "write") and `err` (an errno value), naming both
  // addresses: "read tcp 10.0.0.1:23000->10.0.0.2:41234: connection reset by peer".
  Error opError(std::string_view op, int err) const;

 private:
  UniqueFd fd_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> readDeadline_;
  std::atomic<std::int64_t> writeDeadline_;
};

// Keep-alive on, with `period` as both idle time and probe interval.
void setKeepAlive(int fd, std::chrono::seconds period);

// Dials `addr` ("host:port"; names are resolved) within `deadline` and the life of `ctx`.
// Errors read "dial tcp <addr>: <reason>", the reason being the connect failure ("connection
// refused"), "i/o timeout" or the context's error (whose kind it keeps).
[[nodiscard]] Result<std::unique_ptr<TcpConn>> DialTcp(const Ctx& ctx, std::string_view addr,
                                                       Deadline deadline);

// A listening TCP socket on all interfaces (dual-stack where IPv6 exists, IPv4 otherwise),
// SO_REUSEADDR set before binding.
class TcpListener {
 public:
  // Listens on `port` (0: a port the system chooses). Errors read "listen tcp :<port>: ...".
  [[nodiscard]] static Result<std::unique_ptr<TcpListener>> Listen(int port);

  // Waits for the next connection until it arrives, `ctx` is done (the context's error; the
  // listener is closed then, so a pending accept cannot linger) or Close is called ("accept tcp
  // [::]:P: use of closed network connection"). One Accept at a time.
  [[nodiscard]] Result<std::unique_ptr<TcpConn>> Accept(const Ctx& ctx);
  // Stops accepting; wakes a pending Accept. Safe from any thread; idempotent.
  void Close();
  int Port() const { return port_; }
  const std::string& Addr() const { return addr_; }

 private:
  TcpListener(UniqueFd fd, int port, std::string addr)
      : fd_(std::move(fd)), port_(port), addr_(std::move(addr)) {}
  UniqueFd fd_;
  int port_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace zl::net
