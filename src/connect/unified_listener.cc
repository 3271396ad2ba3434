/*
 * The sender's way to a link. New derives the device ID and opens the direct listener.
 * StartLocalDiscovery creates the announcing service once, under mu_, and takes its code when none
 * was configured. Accept runs one race: a direct-accept task plus one task per relay, all pushing
 * into one queue. It returns the first link and cancels the others. The race's threads are kept in
 * tasks_ and joined at the next Accept or on destruction, so Accept returns without waiting for
 * tasks that lost.
 */
#include "connect/unified_listener.h"

#include "base/format.h"
#include "base/queue.h"
#include "connect/race_task.h"
#include "discovery/invite.h"
#include "net/relay_client.h"
#include "state/pairing_code.h"

namespace zl::connect {

template <typename... Args>
void UnifiedListener::log(std::string_view format, const Args&... args) const {
  emitLog(s_.onLog, Sprintf(format, args...));
}

Result<std::unique_ptr<UnifiedListener>> UnifiedListener::New(ListenerSettings settings) {
  std::unique_ptr<UnifiedListener> l(new UnifiedListener(std::move(settings)));
  auto id = state::DeviceIDFromCert(l->s_.cert);
  if (!id) return fail(id.error().wrap("get device ID"));
  l->deviceID_ = *id;
  auto direct = net::DirectListener::New(l->s_.cert, l->s_.port);
  if (!direct) return fail(direct.error().wrap("create direct listener"));
  l->direct_ = std::move(*direct);
  auto tls = net::TlsConfig::New(l->s_.cert);
  if (!tls) return fail(tls.error().wrap("create direct listener"));
  l->tls_ = std::move(*tls);
  l->code_ = l->s_.code;
  return l;
}

// Close runs first, then the joins. The tasks use `this` and a raw pointer to direct_, so they
// must be joined before any member is destroyed.
UnifiedListener::~UnifiedListener() {
  Close();
  tasks_.clear();  // joins
}

// The service is built before the lock is taken. If one already exists, the new one is dropped
// unstarted and success is returned. Start runs outside the lock, and discovery_ stays set when
// Start fails.
Result<void> UnifiedListener::StartLocalDiscovery() {
  auto d = std::make_shared<discovery::LocalDiscovery>(deviceID_, direct_->Port(),
                                                       localcode::Generate());
  if (!s_.extraSubnets.empty()) d->SetExtraSubnets(s_.extraSubnets);
  d->SetLogCallback(s_.onLog);
  d->SetSenderMode(true);
  {
    std::lock_guard lock(mu_);
    if (discovery_) return {};
    if (!code_.empty()) {
      d->SetLocalCode(code_);
    } else {
      code_ = d->LocalCode();
    }
    discovery_ = d;
  }
  auto started = d->Start();
  if (!started) return fail(started.error().wrap("start local discovery"));
  return {};
}

// Hands out a copy of the pointer, so callers use the service without holding mu_.
std::shared_ptr<discovery::LocalDiscovery> UnifiedListener::discovery() const {
  std::lock_guard lock(mu_);
  return discovery_;
}

std::string UnifiedListener::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

void UnifiedListener::SetDeviceFoundCallback(
    std::function<void(const discovery::DiscoveredDevice&)> cb) {
  if (auto d = discovery()) d->SetDeviceFoundCallback(std::move(cb));
}

void UnifiedListener::SetDeviceLostCallback(
    std::function<void(const discovery::DiscoveredDevice&)> cb) {
  if (auto d = discovery()) d->SetDeviceLostCallback(std::move(cb));
}

std::optional<discovery::DiscoveredDevice> UnifiedListener::GetDevice(
    const std::string& fingerprint) const {
  auto d = discovery();
  if (!d) return std::nullopt;
  return d->GetDevice(fingerprint);
}

Result<void> UnifiedListener::SendInvite(const discovery::DiscoveredDevice& device,
                                         std::stop_token stop) {
  // A device the user picked from a list may have left since; one that announces (every
  // 300 ms) is heard again within this wait.
  constexpr auto kFreshness = 500ms;
  auto d = discovery();
  if (!d) return fail(ErrorKind::kOther, "local discovery not started");
  const TimePoint noted = device.LastSeen;
  if (!sleepFor(stop, kFreshness)) return fail(canceledError());
  auto fresh = d->GetDevice(device.Fingerprint);
  // An equal LastSeen means the device was not heard during the wait.
  if (!fresh || fresh->LastSeen <= noted) {
    return fail(ErrorKind::kOther, Sprintf("device not found: %s", device.Fingerprint));
  }

  const discovery::MulticastMessage msg = d->BuildMulticastMessage(false);
  const LogFn logFn = d->LogCallback();
  std::optional<Error> udpErr;
  // UDP goes through the socket that heard the device. HTTP is tried only when UDP is unavailable
  // or failed without cancellation.
  if (fresh->RemoteAddr && fresh->RemoteSocket) {
    auto sent = discovery::SendInviteTo(fresh->RemoteAddr, fresh->RemoteSocket, msg, logFn, stop);
    if (sent) return {};
    if (stop.stop_requested()) return fail(canceledError());
    udpErr = sent.error();
  }
  std::optional<Error> httpErr;
  // The endpoint listens on IPv4 only, so only an IPv4 source can be asked.
  if (auto ip = discovery::parseIpv4(fresh->RemoteIP)) {
    auto sent = discovery::SendInviteHTTP(*ip, msg, logFn);
    if (sent) return {};
    httpErr = sent.error();
  }
  // When both fail, the UDP error is returned and the HTTP error is dropped.
  if (udpErr) return fail(*udpErr);
  if (httpErr) return fail(*httpErr);
  return fail(ErrorKind::kOther, "device has no address info");
}

// The relay pairs this sender with the receiver, which takes the client role, so the sender takes
// the server role.
void UnifiedListener::relayTask(const Ctx& ctx, const std::string& relay, const std::string& code,
                                const std::shared_ptr<BoundedQueue<Outcome>>& results) {
  if (s_.onStatus) s_.onStatus(net::ConnectionStatus{.Phase = "relay", .Address = relay});
  std::string room = net::relay::RoomName(code);
  log("[中继 %s] 加入房间 %s...", relay, room.substr(0, 8));
  auto pipe = net::relay::Connect(ctx, relay, room);
  if (!pipe) {
    // A done ctx means the race is over, so the failure is not reported.
    if (ctx->done()) return;
    log("[中继 %s] 连接失败: %v", relay, pipe.error());
    results->tryPush(fail(pipe.error().wrap(Sprintf("relay %s", relay))));
    return;
  }
  log("[中继 %s] 已配对", relay);
  log("[中继 %s] ✅ 中继连接已建立，开始 TLS 握手...", relay);
  log("[中继] 证书: %d 字节, 私钥类型: %s", s_.cert.certDer.size(), "ECDSA P-256");
  // A losing handshake is abandoned as soon as another path has won.
  auto tls = net::TlsConn::Handshake(std::move(*pipe), tls_, net::TlsRole::kServer,
                                     Deadline::after(net::kHandshakeTimeout), ctx);
  if (!tls) {
    if (ctx->done()) return;
    log("[中继 %s] TLS 握手失败 (sender as server): %v", relay, tls.error());
    results->tryPush(fail(tls.error().wrap("relay TLS handshake")));
    return;
  }
  (*tls)->SetDeadline(Deadline::never());
  log("[中继 %s] ✅ TLS 加密已建立", relay);
  auto type = net::isPrivateAddr(relay) ? net::ConnType::kLANRelay : net::ConnType::kRelay;
  results->tryPush(
      std::make_unique<net::UnifiedConn>(std::move(*tls), type, state::DeviceID(), relay));
}

Result<std::unique_ptr<net::UnifiedConn>> UnifiedListener::Accept(const Ctx& ctx) {
  // Joins the previous race's tasks here, so at most one race's tasks exist at a time.
  tasks_.clear();  // tasks of the previous race were cancelled when it ended
  log("━━━━━ 开始等待连接 ━━━━━");
  if (!s_.relayAddrs.empty()) log("📡 中继服务器已配置: %v", s_.relayAddrs);

  const std::size_t total = s_.relayAddrs.size() + 1;
  auto results = std::make_shared<BoundedQueue<Outcome>>(total);
  Ctx race = Context::WithCancel(ctx);
  // Read once: a direct link counts as kLAN only if discovery had started before this Accept.
  const bool lan = discovery() != nullptr;
  // A raw pointer is enough because direct_ outlives every task in tasks_.
  net::DirectListener* direct = direct_.get();
  tasks_.push_back(StartRaceTask(results, "direct accept", [race, results, direct, lan] {
    auto conn = direct->Accept(race);
    if (!conn) {
      if (!race->done()) results->tryPush(fail(conn.error().wrap("direct accept")));
      return;
    }
    state::DeviceID peer = (*conn)->PeerID();
    std::string addr = (*conn)->RemoteAddr();
    results->tryPush(std::make_unique<net::UnifiedConn>(
        std::move(*conn), lan ? net::ConnType::kLAN : net::ConnType::kDirect, peer, addr));
  }));
  // Read once: relays use the code as it stands now, and a code adopted later by
  // StartLocalDiscovery is not seen by this race.
  const std::string code = Code();
  for (const auto& relay : s_.relayAddrs) {
    tasks_.push_back(StartRaceTask(
        results, Sprintf("relay %s", relay),
        [this, race, results, relay, code] { relayTask(race, relay, code, results); }));
  }

  std::optional<Error> last;
  for (std::size_t i = 0; i < total; ++i) {
    // Waits on ctx, not on `race`, so only the caller's context ends the wait early.
    auto r = results->pop(ctx->token());
    if (!r) {
      race->cancel();
      return fail(ctx->err().value_or(canceledError()));
    }
    if (*r) {
      race->cancel();
      return std::move(*r);
    }
    last = r->error();
  }
  race->cancel();
  if (last) return fail(*last);
  return fail(ErrorKind::kOther, "no connection established");
}

// Leaves tasks_ alone; they are joined by the next Accept or the destructor.
void UnifiedListener::Close() {
  if (auto d = discovery()) d->Stop();
  if (direct_) direct_->Close();
}

}  // namespace zl::connect
