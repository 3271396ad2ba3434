// TLS links on OpenSSL over any connected TCP socket, with the one set of settings every link
// uses.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "net/tcp.h"
#include "state/certificate.h"
#include "state/device_id.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace zl::net {

// The application protocol both ends offer, and the only one accepted.
inline constexpr std::string_view kAlpn = "bep/1.0";

// The link TLS settings: the device certificate, ALPN "bep/1.0", TLS 1.2 at least (1.3 at most),
// for TLS 1.2 the ECDHE-ECDSA/RSA AES-128/256-GCM suites in that order, client certificates
// requested but never verified, server certificates never verified. Immutable once built; one
// instance may serve any number of links on any threads.
class TlsConfig {
 public:
  // Builds the settings around `cert`. An empty certificate gives a client that presents none
  // (tests use this); a certificate or key that does not parse is an error.
  [[nodiscard]] static Result<std::shared_ptr<const TlsConfig>> New(
      const state::TlsCertificate& cert);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

enum class TlsRole { kServer, kClient };

// An established TLS link over a TcpConn it owns. Stream semantics as TcpConn: deadlines, Close
// from any thread (sends close_notify when it can without blocking, then shuts the socket down),
// the conventional error texts. A peer that vanished without close_notify reads as kEof "EOF",
// like an orderly close. One reader and one writer may run at the same time.
class TlsConn final : public Stream {
 public:
  // Runs the handshake in `role` over `tcp`, bounded by `deadline` and the life of `ctx`. On
  // failure the socket is closed; the error is the context's when it ended the handshake,
  // otherwise the socket error ("read tcp A->B: i/o timeout", "EOF") or "tls: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<TlsConn>> Handshake(
      std::unique_ptr<TcpConn> tcp, const std::shared_ptr<const TlsConfig>& config, TlsRole role,
      Deadline deadline, const Ctx& ctx);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Write(std::span<const std::uint8_t> buf) override;
  void SetReadDeadline(Deadline d) override { tcp_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { tcp_->SetWriteDeadline(d); }
  void Close() override;

  // SHA-256 of the first certificate the peer presented; all zero when it sent none.
  const state::DeviceID& PeerID() const { return peerID_; }
  // The negotiated application protocol ("bep/1.0" or empty), version ("TLSv1.3") and suite.
  std::string ALPN() const;
  std::string Version() const;
  std::string Cipher() const;
  const std::string& LocalAddr() const { return tcp_->LocalAddr(); }
  const std::string& RemoteAddr() const { return tcp_->RemoteAddr(); }
  // The TCP connection beneath, for socket tuning.
  TcpConn& tcp() { return *tcp_; }

  struct SocketState {
    int fd = -1;
    int lastErrno = 0;
  };

 private:
  TlsConn(std::unique_ptr<TcpConn> tcp, std::shared_ptr<const TlsConfig> config);
  // Runs `op` (an SSL call returning >0 on success) under the lock, waiting out WANT_READ /
  // WANT_WRITE until `deadline`. Returns the call's result or the mapped error for `opName`.
  template <typename Op>
  Result<int> drive(Op&& op, std::string_view opName, bool reading);

  std::unique_ptr<TcpConn> tcp_;
  std::shared_ptr<const TlsConfig> config_;
  SocketState sock_;
  std::mutex mu_;  // guards every call on ssl_
  ssl_st* ssl_ = nullptr;
  state::DeviceID peerID_;
  bool handshakeDone_ = false;
};

// The DeviceID of a DER certificate: its SHA-256.
state::DeviceID deviceIDFromDer(std::string_view der);

}  // namespace zl::net
