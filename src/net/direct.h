// Direct links: the sender's TLS listener on the direct port, the receiver's dialler, and the
// record of an established link.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "net/addr.h"
#include "net/conn_type.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "state/certificate.h"
#include "state/device_id.h"

namespace zl::net {

// Keep-alive period of direct links.
inline constexpr std::chrono::seconds kDirectKeepAlive{5};
// Bound of a dial plus its handshake, and of the server handshake inside Accept: a client that
// connects and stays silent cannot hold Accept longer than this.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// An established link: the TLS stream plus how it was made and who is at the other end. Every
// stream operation is forwarded to the TLS connection unchanged.
class UnifiedConn final : public Stream {
 public:
  UnifiedConn(std::unique_ptr<TlsConn> conn, ConnType type, state::DeviceID peerID,
              std::string peerAddr)
      : Type(type), PeerID(peerID), PeerAddr(std::move(peerAddr)), conn_(std::move(conn)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_->Read(buf); }
  Result<void> Write(std::span<const std::uint8_t> buf) override { return conn_->Write(buf); }
  void SetReadDeadline(Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { conn_->SetWriteDeadline(d); }
  void Close() override { conn_->Close(); }
  const std::string& LocalAddr() const { return conn_->LocalAddr(); }
  const std::string& RemoteAddr() const { return conn_->RemoteAddr(); }
  TlsConn& Tls() { return *conn_; }

  ConnType Type;
  state::DeviceID PeerID;  // all zero on relay links
  std::string PeerAddr;    // the address the link was made to or accepted from

 private:
  std::unique_ptr<TlsConn> conn_;
};

// The sender's TLS listener.
class DirectListener {
 public:
  // Listens on the direct port, or on a port the system chooses when that one cannot be bound.
  // Fails with the certificate's error ("no certificate") or "listen: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<DirectListener>> New(
      const state::TlsCertificate& cert);
  // As New, with `port` in place of the direct port (tests; 0 binds a system-chosen port).
  [[nodiscard]] static Result<std::unique_ptr<DirectListener>> New(
      const state::TlsCertificate& cert, int port);

  // Waits for the next client and runs the server handshake (at most kHandshakeTimeout, and
  // abandoned when `ctx` ends). Returns the link and the client's DeviceID (all zero when it
  // sent no certificate). When `ctx` ends while waiting for a client, the listener is closed
  // and the context's error returned; a failed handshake closes that connection and reads
  // "TLS handshake: <cause>". Blocks; one Accept at a time; Close may come from any thread.
  [[nodiscard]] Result<std::unique_ptr<TlsConn>> Accept(const Ctx& ctx);
  int Port() const { return listener_->Port(); }
  const state::DeviceID& DeviceID() const { return deviceID_; }
  // Stops listening; a pending Accept fails with the listener's closed error.
  void Close() { listener_->Close(); }

 private:
  DirectListener(std::unique_ptr<TcpListener> l, std::shared_ptr<const TlsConfig> config,
                 state::DeviceID id)
      : listener_(std::move(l)), config_(std::move(config)), deviceID_(id) {}
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<const TlsConfig> config_;
  state::DeviceID deviceID_;
};

// Spelled as the callers know it.
[[nodiscard]] inline Result<std::unique_ptr<DirectListener>> NewDirectListener(
    const state::TlsCertificate& cert) {
  return DirectListener::New(cert);
}

// Dials `addr` ("tcp://" prefix optional; the direct port when it names none) and runs the client
// handshake, both within kHandshakeTimeout and the life of `ctx`. Keep-alive every 5 s. The
// returned connection's PeerID() is the server's DeviceID. Errors read "dial: <cause>".
[[nodiscard]] Result<std::unique_ptr<TlsConn>> DirectConnect(const Ctx& ctx, std::string_view addr,
                                                             const state::TlsCertificate& cert);

}  // namespace zl::net
