// The retry loops around one exchange: the sender accepts up to four links in a row and the
// receiver connects up to four times, pausing 3, 6 and 9 s, each new exchange resuming where the
// last one stopped.
#include <functional>
#include <memory>

#include "base/format.h"
#include "connect/unified_connector.h"
#include "connect/unified_listener.h"
#include "net/netinfo.h"
#include "transfer/errors.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace zl::transfer {
namespace {

// Counts retries, not attempts: the loops run i = 0..3, so there are four links, with pauses of 3,
// 6 and 9 s between them.
constexpr int kRetries = 3;
constexpr auto kPauseStep = 3s;

net::ConnectionStatus doneStatus(net::UnifiedConn& conn) {
  auto info = net::GetConnectionInfo(conn);
  // Relay links carry no identity of their own, but the handshake shows the peer's certificate.
  const state::DeviceID& peer = conn.PeerID.IsEmpty() ? conn.Tls().PeerID() : conn.PeerID;
  return net::ConnectionStatus{.Phase = "done",
                               .Address = conn.PeerAddr,
                               .Success = true,
                               .FinalMode = std::string(net::ConnTypeName(conn.Type)),
                               .LocalIP = info.LocalIP,
                               .LocalHost = info.LocalHost,
                               .RemoteIP = info.RemoteIP,
                               .RemoteHost = info.RemoteHost,
                               .PeerID = peer.IsEmpty() ? std::string() : peer.String()};
}

// Logs why the last attempt ended, resets the counters and pauses 3 s × `attempt`. False when
// `ctx` ended during the pause.
bool pauseBeforeRetry(int attempt, const std::optional<Error>& last, const Ctx& ctx,
                      const std::function<void(const std::string&)>& log,
                      const std::function<void()>& resetCounters, const RetryFn& onRetry) {
  // Logged before the counters are reset, so the message describes the attempt that just ended.
  log(Sprintf("\n  ⚠️ 传输中断: %v", FriendlyError(last)));
  log(Sprintf("  🔄 准备重连 (%d/%d)...", attempt, kRetries));
  resetCounters();
  // onRetry is called only when there is a recorded error to pass it.
  if (onRetry && last) onRetry(attempt, attempt * kPauseStep, *last);
  // sleepFor returns false if ctx ends during the pause, so the caller returns the context's error
  // instead of retrying.
  return ctx->sleepFor(attempt * kPauseStep);
}

// The identity a peer proved in its TLS handshake. Relay links report an all-zero PeerID, but
// the handshake still shows the certificate, so retries can hold the peer to it.
state::DeviceID handshakeIdentity(net::UnifiedConn& conn) { return conn.Tls().PeerID(); }

}  // namespace

// Closing in the destructor stops the listener and any active link before the members go away.
SimpleSender::~SimpleSender() { Close(); }

Result<int> SimpleSender::StartUnifiedListener(const std::vector<std::string>& relays,
                                               const std::string& code) {
  connect::ListenerSettings settings{.cert = cert_,
                                     .relayAddrs = relays,
                                     .code = code,
                                     .extraSubnets = extraSubnets_,
                                     .onStatus = {},
                                     .onLog = onLog_};
  if (onConnectionStatus_) {
    // The callback is copied into the lambda, so the listener does not depend on this object's
    // member staying unchanged.
    settings.onStatus = [fn = onConnectionStatus_](const net::ConnectionStatus& st) { fn(st); };
  }
  if (listenPort_) settings.port = *listenPort_;
  // The listener is created before the lock is taken. A second start fails under the lock, and its
  // newly created listener is then discarded.
  auto created = connect::UnifiedListener::New(std::move(settings));
  if (!created) return fail(created.error().wrap("create unified listener"));
  std::shared_ptr<connect::UnifiedListener> l = std::move(*created);
  {
    std::lock_guard lock(listenerMu_);
    if (unifiedListener_) return fail(ErrorKind::kOther, "unified listener already started");
    unifiedListener_ = l;
  }
  // LAN discovery failing is only a warning; relays and direct links can still connect.
  if (auto started = l->StartLocalDiscovery(); !started) {
    log(Sprintf("  Warning: LAN discovery failed to start: %v", started.error()));
  }
  if (auto* d = l->LocalDiscovery()) {
    // The local host name is advertised when no name was set, along with the file count and total
    // size.
    d->SetAlias(hostname_.empty() ? net::GetLocalHostname() : hostname_);
    d->SetFileInfo(FileCount(), totalSize_);
  }
  return l->Port();
}

std::string SimpleSender::PairingCode() const {
  auto l = listener();
  return l ? l->Code() : "";
}

Result<void> SimpleSender::WaitForReceiver(const Ctx& ctx) {
  auto listener = this->listener();
  if (!listener) {
    return fail(ErrorKind::kOther, "unified listener not started, call StartUnifiedListener first");
  }
  SetContext(ctx);
  std::optional<Error> last;
  // A failed attempt that looks retryable loops again; the final attempt's error is returned from
  // inside the loop or just after it.
  for (int i = 0; i <= kRetries; ++i) {
    if (i > 0 && !pauseBeforeRetry(
                     i, last, ctx, [this](const std::string& l) { log(l); },
                     [this] { resetTransferCounters(); }, onRetry_)) {
      return fail(*ctx->err());
    }
    std::unique_ptr<net::UnifiedConn> conn;
    // Links from a device other than the pinned one are closed and the loop waits again, so they
    // do not use up an attempt.
    for (;;) {
      auto accepted = listener->Accept(ctx);
      if (!accepted) {
        if (ctx->done()) return fail(*ctx->err());
        // A transient accept error on an earlier attempt becomes last and ends this attempt
        // without a link; on the last attempt it fails at once.
        if (!isRetryableTransferError(accepted.error()) || i == kRetries) {
          return fail(accepted.error().wrap("accept connection"));
        }
        last = accepted.error();
        break;
      }
      // A retry continues the transfer with the receiver of the first link only.
      state::DeviceID who = handshakeIdentity(**accepted);
      if (peer_ && !peer_->Equal(who)) {
        log(Sprintf("  ⛔ 拒绝来自其他设备的连接 (%s)", who.Short()));
        (*accepted)->Close();
        continue;
      }
      // The first accepted device is pinned, and every later attempt must show the same
      // certificate.
      peer_ = who;
      conn = std::move(*accepted);
      break;
    }
    // No link was accepted, so the next pass pauses and accepts again.
    if (!conn) continue;

    net::ConnType type = conn->Type;
    net::OptimizeTCPConn(*conn);
    log(Sprintf("\n  Connected via %s", net::ConnTypeName(type)));
    if (onConnectionStatus_) onConnectionStatus_(doneStatus(*conn));
    std::shared_ptr<Stream> link = std::move(conn);
    auto result = transfer(link, type);
    if (result) return {};
    // A cancelled context ends the loop even when the error would count as retryable.
    if (!isRetryableTransferError(result.error()) || ctx->done()) return result;
    last = result.error();
  }
  return fail(*last);
}

Result<void> SimpleReceiver::ConnectWithOptions(const Ctx& ctx, const std::string& code,
                                                const std::vector<std::string>& relays,
                                                const std::string& directAddr) {
  SetContext(ctx);
  std::optional<Error> last;
  for (int i = 0; i <= kRetries; ++i) {
    if (i > 0 && !pauseBeforeRetry(
                     i, last, ctx, [this](const std::string& l) { log(l); },
                     [this] { resetTransferCounters(); }, onRetry_)) {
      return fail(*ctx->err());
    }
    // Each attempt builds a new connector, so discovery and relay state start afresh.
    auto result = connectAndReceive(ctx, code, relays, directAddr);
    if (result) return {};
    if (!isRetryableTransferError(result.error()) || ctx->done()) return result;
    last = result.error();
  }
  return fail(*last);
}

Result<void> SimpleReceiver::connectAndReceive(const Ctx& ctx, const std::string& code,
                                               const std::vector<std::string>& relays,
                                               const std::string& directAddr) {
  connect::ConnectorSettings settings{.cert = cert_,
                                      .relayAddrs = relays,
                                      .code = code,
                                      .directAddr = directAddr,
                                      .extraSubnets = extraSubnets_,
                                      .alias = alias_,
                                      .onStatus = {},
                                      .onDiscoveryLog = onDiscoveryLog_};
  if (onConnectionStatus_) {
    settings.onStatus = [fn = onConnectionStatus_](const net::ConnectionStatus& st) { fn(st); };
  }
  auto created = connect::UnifiedConnector::New(std::move(settings));
  if (!created) return fail(created.error().wrap("create unified connector"));
  std::shared_ptr<connect::UnifiedConnector> connector = std::move(*created);
  {
    std::lock_guard lock(connMu_);
    // The connector is published so that Close on another thread can stop a Connect that is still
    // in progress.
    unifiedConnector_ = connector;
  }
  // Closes the connector on every return, including after receive, so discovery does not keep
  // running past the attempt.
  struct StopOnExit {
    connect::UnifiedConnector& c;
    ~StopOnExit() { c.Close(); }
  } stopOnExit{*connector};

  auto conn = connector->Connect(ctx);
  if (!conn) return fail(conn.error().wrap("connect"));
  // A retry continues the transfer with the sender of the first link only.
  state::DeviceID who = handshakeIdentity(**conn);
  // A different device answering the same code is refused, and the link is closed before the error
  // is returned.
  if (peer_ && !peer_->Equal(who)) {
    (*conn)->Close();
    return fail(ErrorKind::kOther, Sprintf("connect: a different device (%s) answered for code %s",
                                           who.Short(), code));
  }
  peer_ = who;
  net::ConnType type = (*conn)->Type;
  net::OptimizeTCPConn(**conn);
  log(Sprintf("\n  Connected via %s", net::ConnTypeName(type)));
  if (onConnectionStatus_) onConnectionStatus_(doneStatus(**conn));
  std::shared_ptr<Stream> link = std::move(*conn);
  // The link becomes shared so that Close can reach it through activeConn_ while receive is
  // blocked on it.
  return receive(link, type);
}

}  // namespace zl::transfer
