/*
 * Builds the sender's TLS listener and the receiver's dialler from a certificate, each setting the
 * direct keep-alive before the TLS handshake.
 */
#include "net/direct.h"

namespace zl::net {

Result<std::unique_ptr<DirectListener>> DirectListener::New(const state::TlsCertificate& cert) {
  return New(cert, kDirectPort);
}

Result<std::unique_ptr<DirectListener>> DirectListener::New(const state::TlsCertificate& cert,
                                                            int port) {
  // The DeviceID is derived before anything is bound, so a certificate without one fails without
  // opening a port.
  auto id = state::DeviceIDFromCert(cert);
  if (!id) return fail(id.error());
  auto config = TlsConfig::New(cert);
  if (!config) return fail(config.error());
  auto l = TcpListener::Listen(port);
  // When the requested port cannot be bound, a system-chosen port is tried once; a request for
  // port 0 gets no second attempt.
  if (!l && port != 0) l = TcpListener::Listen(0);
  if (!l) return fail(l.error().wrap("listen"));
  return std::unique_ptr<DirectListener>(
      new DirectListener(std::move(*l), std::move(*config), *id));
}

Result<std::unique_ptr<TlsConn>> DirectListener::Accept(const Ctx& ctx) {
  auto tcp = listener_->Accept(ctx);
  if (!tcp) return fail(tcp.error());
  setKeepAlive((*tcp)->fd(), kDirectKeepAlive);
  auto tls = TlsConn::Handshake(std::move(*tcp), config_, TlsRole::kServer,
                                Deadline::after(kHandshakeTimeout), ctx);
  if (!tls) {
    // Cancellation and deadline errors are returned without the "TLS handshake" prefix.
    if (tls.error().is(ErrorKind::kCanceled) || tls.error().is(ErrorKind::kDeadlineExceeded)) {
      return fail(tls.error());
    }
    return fail(tls.error().wrap("TLS handshake"));
  }
  return tls;
}

Result<std::unique_ptr<TlsConn>> DirectConnect(const Ctx& ctx, std::string_view addr,
                                               const state::TlsCertificate& cert) {
  std::string target = normalizeDialAddr(addr);
  auto config = TlsConfig::New(cert);
  if (!config) return fail(config.error().wrap("dial"));
  // One deadline covers both the dial and the handshake: a dial that takes 10 s leaves 20 s for
  // the handshake.
  Deadline deadline = Deadline::after(kHandshakeTimeout);
  auto tcp = DialTcp(ctx, target, deadline);
  if (!tcp) return fail(tcp.error().wrap("dial"));
  setKeepAlive((*tcp)->fd(), kDirectKeepAlive);
  auto tls = TlsConn::Handshake(std::move(*tcp), *config, TlsRole::kClient, deadline, ctx);
  if (!tls) return fail(tls.error().wrap("dial"));
  return tls;
}

}  // namespace zl::net
