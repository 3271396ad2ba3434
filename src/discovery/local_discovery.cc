// The discovery service's lifecycle: binding the multicast sockets, the HTTP endpoint, the
// background tasks, Stop, and rebinding after a network change.
#include "discovery/local_discovery.h"

#include <sys/socket.h>

#include "discovery/http_endpoint.h"

namespace zl::discovery {

// Sends under mu_, so Close cannot release the descriptor in the middle of a send. After Close,
// every Send fails with the closed error.
Result<void> SocketInfo::Send(const UdpAddr& to, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (!conn_) return fail(closedError());
  return sendDatagram(conn_.get(), to, bytes);
}

void SocketInfo::Shutdown() {
  // Under the lock and only while open: the descriptor number may be reused once closed.
  std::lock_guard lock(mu_);
  if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
}

// Resetting the descriptor closes it. Shutdown and Send skip their work afterwards because conn_
// is empty.
void SocketInfo::Close() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

// The fingerprint is derived once from the device ID. Nothing is bound or started until Start.
LocalDiscovery::LocalDiscovery(const state::DeviceID& deviceID, int listenPort,
                               std::string localCode, NetEnv env, std::function<TimePoint()> now)
    : deviceID_(deviceID),
      fingerprint_(deviceID.String()),
      listenPort_(listenPort),
      env_(std::move(env)),
      now_(std::move(now)),
      localCode_(std::move(localCode)) {}

// Stop joins the background threads, which capture this, before any member is destroyed.
LocalDiscovery::~LocalDiscovery() { Stop(); }

// Returned as a copy, so callers invoke it without holding mu_.
LogFn LocalDiscovery::logCallback() const {
  std::shared_lock lock(mu_);
  return onLog_;
}

void LocalDiscovery::SetSenderMode(bool on) {
  std::unique_lock lock(mu_);
  senderMode_ = on;
}
void LocalDiscovery::SetAlias(std::string alias) {
  std::unique_lock lock(mu_);
  alias_ = std::move(alias);
}
void LocalDiscovery::SetFileInfo(std::int64_t files, std::int64_t bytes) {
  std::unique_lock lock(mu_);
  totalFiles_ = files;
  totalSize_ = bytes;
}
void LocalDiscovery::SetExtraSubnets(std::vector<std::string> subnets) {
  std::unique_lock lock(mu_);
  extraSubnets_ = std::move(subnets);
}
// Devices already known are replayed to the new callback outside the lock, so the callback may
// call back into the service. The records are shared const pointers, so the snapshot stays valid
// even if devices_ changes. cb is copied, not moved, because it is used after the lock.
void LocalDiscovery::SetDeviceFoundCallback(std::function<void(const DiscoveredDevice&)> cb) {
  std::vector<std::shared_ptr<const DiscoveredDevice>> known;
  {
    std::unique_lock lock(mu_);
    onDeviceFound_ = cb;
    if (cb) {
      for (const auto& [fp, dev] : devices_) known.push_back(dev);
    }
  }
  for (const auto& dev : known) cb(*dev);
}
void LocalDiscovery::SetDeviceLostCallback(std::function<void(const DiscoveredDevice&)> cb) {
  std::unique_lock lock(mu_);
  onDeviceLost_ = std::move(cb);
}
void LocalDiscovery::SetInviteReceivedCallback(std::function<void(const MulticastMessage&)> cb) {
  std::unique_lock lock(mu_);
  onInviteReceived_ = std::move(cb);
}
void LocalDiscovery::SetLogCallback(LogFn cb) {
  std::unique_lock lock(mu_);
  onLog_ = std::move(cb);
}
// The code is set before Start and read-only afterwards, so it needs no lock.
void LocalDiscovery::SetLocalCode(std::string code) { localCode_ = std::move(code); }
std::string LocalDiscovery::LocalCode() const { return localCode_; }

std::optional<Ipv4> LocalDiscovery::LastIP() const {
  std::shared_lock lock(mu_);
  return lastIP_;
}

// A snapshot in socket order, taken under the shared lock.
std::vector<Ipv4> LocalDiscovery::SocketIPs() const {
  std::shared_lock lock(mu_);
  std::vector<Ipv4> out;
  for (const auto& s : sockets_) out.push_back(s->localIP);
  return out;
}

bool LocalDiscovery::HttpServing() const {
  std::shared_lock lock(mu_);
  return httpServer_ != nullptr;
}

// An enumeration failure is passed on; an empty usable list is a success.
Result<InterfaceList> LocalDiscovery::getUsableInterfaces() const {
  auto all = env_.interfaces();
  if (!all) return fail(all.error());
  return usableInterfaces(*all);
}

void LocalDiscovery::logNetworkInterfaces() {
  // Each line goes through "%s", so a '%' in an interface name is not read as a format directive.
  for (const auto& line : interfaceListingLines(env_.interfaces())) log("%s", line);
  log("  [局域网] 广播地址列表: %v", GetLocalAddresses(listenPort_, env_));
}

std::vector<SocketRef> LocalDiscovery::bindPerInterface(const InterfaceList& usable,
                                                        bool withLogs) {
  std::vector<SocketRef> out;
  // At most one socket per interface: the first prefixed address whose bind and group setup both
  // succeed. A failure moves on to the same interface's next address.
  for (const auto& iface : usable) {
    for (const auto& addr : iface.addrs) {
      if (!addr.mask) continue;
      // Linux delivers group datagrams only to sockets bound to the wildcard (or the group)
      // address, so every interface's socket binds 0.0.0.0 with address reuse and is tied to
      // its interface by its membership, IP_MULTICAST_ALL off and IP_MULTICAST_IF.
      auto conn = listenUDPReuseAddr(0, kDiscoveryPort);
      if (!conn) {
        if (withLogs) {
          log("  [局域网] 绑定端口失败 %s (%s): %v", iface.name, ipString(addr.ip), conn.error());
        }
        continue;
      }
      auto joined = joinGroup(conn->get(), iface.index, addr.ip);
      // The socket must both join the group and have its multicast tied to the interface; failing
      // either step discards it.
      if (joined) joined = bindMulticastToInterface(conn->get(), iface.index, addr.ip);
      if (!joined) {
        if (withLogs) {
          log("  [局域网] 加入组播失败 %s (%s): %v", iface.name, ipString(addr.ip), joined.error());
        }
        continue;  // the socket closes here
      }
      out.push_back(std::make_shared<SocketInfo>(std::move(*conn), iface, addr.ip));
      if (withLogs) log("  [局域网] 已绑定 %s (%s)", iface.name, ipString(addr.ip));
      break;
    }
  }
  return out;
}

// Notifies after unlocking, so a Stop waiting on stateChanged_ wakes and re-reads state_.
void LocalDiscovery::setState(State state) {
  {
    std::unique_lock lock(mu_);
    state_ = state;
  }
  stateChanged_.notify_all();
}

// Only an idle service starts. Calling Start while starting or running returns success and does
// nothing, and calling it after Stop returns canceled. The state becomes running whatever
// bindAndStart returned, so a later Stop runs the full teardown.
Result<void> LocalDiscovery::Start() {
  {
    std::unique_lock lock(mu_);
    if (state_ == State::kStopping || state_ == State::kStopped) return fail(canceledError());
    if (state_ != State::kIdle) return {};
    state_ = State::kStarting;
  }
  auto started = bindAndStart();
  setState(State::kRunning);
  return started;
}

Result<void> LocalDiscovery::bindAndStart() {
  logNetworkInterfaces();

  std::vector<SocketRef> sockets;
  std::optional<Ipv4> wildcardIP;
  // Mobile: needs the probed IP, otherwise Start fails. It binds one wildcard socket, falling back
  // to the probed IP if the port is taken, and joins the group on every usable interface. If no
  // join succeeds it joins on the default interface, and carries on even if that fails too.
  if (env_.isMobile()) {
    log("  [局域网] %s 平台，使用 0.0.0.0 绑定以接收组播...", "linux");
    auto probed = discoverLocalIP();
    if (!probed)
      return fail(ErrorKind::kOther,
                  Sprintf("%s: failed to discover local IP via net.Dial", "linux"));
    log("  [局域网] 发现本地IP: %s", ipString(*probed));
    auto conn = listenUDPReuseAddr(0, kDiscoveryPort);
    if (!conn) {
      log("  [局域网] 绑定 0.0.0.0:%d 失败: %v (端口可能被其他程序占用), 尝试绑定 %s...",
          kDiscoveryPort, conn.error(), ipString(*probed));
      conn = listenUDPReuseAddr(*probed, kDiscoveryPort);
      if (!conn) return fail(conn.error().wrap("bind socket"));
    }
    auto usable = getUsableInterfaces();
    int joins = 0;
    if (usable) {
      for (const auto& iface : *usable) {
        if (joinGroup(conn->get(), iface.index, 0)) ++joins;
      }
    }
    if (joins > 0) {
      log("  [局域网] %s 已加入组播组 %s (%d 个接口)", "linux", kMulticastGroupText, joins);
    } else if (auto j = joinGroup(conn->get(), 0, 0); !j) {
      log("  [局域网] %s 加入组播失败: %v (将依赖 HTTP 扫描)", "linux", j.error());
    } else {
      log("  [局域网] %s 已加入组播组 %s (默认路由)", "linux", kMulticastGroupText);
    }
    sockets.push_back(
        std::make_shared<SocketInfo>(std::move(*conn), Interface{.name = "wlan"}, *probed));
    log("  [局域网] 已绑定 0.0.0.0:%d (本机IP: %s)", kDiscoveryPort, ipString(*probed));
    wildcardIP = probed;
  } else {
    // Desktop: if enumeration fails, a single socket is bound on the probed IP, falling back to
    // the wildcard. An empty usable list is an error; otherwise one socket per interface.
    auto usable = getUsableInterfaces();
    if (!usable) {
      log("  [局域网] 获取网络接口失败: %v, 尝试备选方案...", usable.error());
      auto probed = discoverLocalIP();
      if (!probed) {
        return fail(Error(usable.error().kind(),
                          Sprintf("get interfaces: %w (and fallback failed)", usable.error())));
      }
      log("  [局域网] 备选方案发现本地IP: %s", ipString(*probed));
      auto conn = listenUDPReuseAddr(*probed, kDiscoveryPort);
      if (!conn) {
        log("  [局域网] 绑定到 %s 失败: %v, 尝试绑定 0.0.0.0...", ipString(*probed), conn.error());
        conn = listenUDPReuseAddr(0, kDiscoveryPort);
        if (!conn) return fail(conn.error().wrap("bind fallback socket"));
      }
      if (auto j = joinGroup(conn->get(), 0, 0); !j) {
        log("  [局域网] fallback 加入组播失败: %v", j.error());
      } else {
        log("  [局域网] fallback 已加入组播组 %s", kMulticastGroupText);
      }
      sockets.push_back(
          std::make_shared<SocketInfo>(std::move(*conn), Interface{.name = "fallback"}, *probed));
      log("  [局域网] 已绑定 fallback (%s)", ipString(*probed));
    } else if (usable->empty()) {
      return fail(ErrorKind::kOther, "no usable network interfaces found");
    } else {
      sockets = bindPerInterface(*usable, /*withLogs=*/true);
    }
  }
  // bindPerInterface may return nothing if every bind or join failed.
  if (sockets.empty()) return fail(ErrorKind::kOther, "failed to bind any socket");

  bool sender = false;
  {
    std::unique_lock lock(mu_);
    sockets_ = sockets;
    // The wildcard path always records the probed IP. Otherwise an earlier lastIP_ is kept, and
    // only when there is none is the first socket's IP used.
    if (wildcardIP) lastIP_ = wildcardIP;
    if (!lastIP_) lastIP_ = sockets.front()->localIP;
    sender = senderMode_;
  }
  log("  [局域网] 发现服务已启动 (模式: %s, 配对码: %s)", sender ? "发送端" : "接收端", localCode_);
  log("  [局域网] UDP端口: %d, 组播地址: %s", kDiscoveryPort, kMulticastGroupText);
  log("  [局域网] 已绑定 %d 个网络接口", sockets.size());

  // Every thread watches stopCh_'s token, not its own jthread token, so Stop's single request_stop
  // reaches the announce, cleanup and receive loops alike.
  startHttpEndpoint();
  startReceiveTasks(sockets);
  announceTask_ = std::jthread([this](std::stop_token) { announceLoop(stopCh_.get_token()); });
  cleanupTask_ = std::jthread([this](std::stop_token) { cleanupLoop(stopCh_.get_token()); });
  return {};
}

void LocalDiscovery::startHttpEndpoint() {
  auto endpoint = HttpEndpoint::Listen(*this, kDiscoveryPort);
  const std::string addrText = Sprintf(":%d", kDiscoveryPort);
  // A failed HTTP bind is logged but does not fail Start.
  if (!endpoint) {
    log("  [局域网] HTTP 发现服务绑定失败: %v (仍通过 UDP 工作)", endpoint.error());
    return;
  }
  (*endpoint)->Serve(
      [this](const Error& err) { log("  [局域网] HTTP 发现服务异常退出: %v", err); });
  {
    std::unique_lock lock(mu_);
    // Published only after Serve starts, so Stop finds either nothing or a serving endpoint to
    // shut down.
    httpServer_ = std::move(*endpoint);
  }
  log("  [局域网] HTTP 发现服务启动 %s", addrText);
}

void LocalDiscovery::startReceiveTasks(const std::vector<SocketRef>& sockets) {
  for (const auto& s : sockets) {
    // If Spawn refuses the task, the socket is closed at once rather than left open with no
    // reader.
    if (!receiveTasks_.Spawn([this, s](std::stop_token) { receiveLoop(stopCh_.get_token(), s); })) {
      s->Close();
    }
  }
}

// Waits out a Start or Stop in progress. From idle, Stop goes straight to stopped, and a repeated
// Stop returns at once. Sockets and the endpoint are shut down first to unblock their tasks; the
// sockets are closed only after all task groups finish, so no running task sees its descriptor
// reused.
void LocalDiscovery::Stop() {
  std::unique_ptr<HttpEndpoint> server;
  std::vector<SocketRef> sockets;
  {
    std::unique_lock lock(mu_);
    // Whatever a Start under way binds or starts is stopped here once it is done.
    stateChanged_.wait(lock,
                       [this] { return state_ != State::kStarting && state_ != State::kStopping; });
    if (state_ == State::kStopped) return;
    if (state_ == State::kIdle) {
      state_ = State::kStopped;
      return;
    }
    state_ = State::kStopping;
    stopCh_.request_stop();
    server = std::move(httpServer_);
    sockets.swap(sockets_);
  }
  if (server) server->Shutdown();
  for (const auto& s : sockets) s->Shutdown();
  if (announceTask_.joinable()) announceTask_.join();
  if (cleanupTask_.joinable()) cleanupTask_.join();
  receiveTasks_.Close();
  replyTasks_.Close();
  scanTasks_.Close();
  for (const auto& s : sockets) s->Close();
  setState(State::kStopped);
}

// Compares pointers, so a socket replaced by a rebind with the same address no longer counts as
// active.
bool LocalDiscovery::isSocketActive(const SocketRef& socket) const {
  std::shared_lock lock(mu_);
  for (const auto& s : sockets_) {
    if (s == socket) return true;
  }
  return false;
}

// A failed probe changes nothing. A missing lastIP_ counts as a change. After a rebind, it
// announces three times 100 ms apart, stopping early when Stop is requested.
void LocalDiscovery::checkNetworkChange() {
  auto probed = discoverLocalIP();
  if (!probed) return;
  std::optional<Ipv4> last;
  {
    std::shared_lock lock(mu_);
    last = lastIP_;
  }
  if (last && *last == *probed) return;
  log("  [局域网] 检测到网络变化: %v → %v", last ? ipString(*last) : std::string("<nil>"),
      ipString(*probed));
  rebindSockets(*probed);
  const auto stop = stopCh_.get_token();
  for (int i = 0; i < 3; ++i) {
    (void)Announce();
    if (!sleepFor(stop, 100ms)) return;
  }
}

// Between taking the old sockets and installing the fresh ones, sockets_ is empty. Binding happens
// outside the lock.
void LocalDiscovery::rebindSockets(Ipv4 newIP) {
  std::vector<SocketRef> old;
  {
    std::unique_lock lock(mu_);
    old.swap(sockets_);
  }
  // Their receive tasks notice within 500 ms that the sockets left the list, and close them.
  for (const auto& s : old) s->Shutdown();

  std::vector<SocketRef> fresh;
  if (!env_.isMobile()) {
    auto usable = getUsableInterfaces();
    if (usable && !usable->empty()) {
      fresh = bindPerInterface(*usable, /*withLogs=*/false);
    } else {
      auto conn = listenUDPReuseAddr(newIP, kDiscoveryPort);
      if (!conn) {
        log("  [局域网] 网络切换: 重新绑定失败: %v", conn.error());
        return;
      }
      (void)joinGroup(conn->get(), 0, 0);
      fresh.push_back(
          std::make_shared<SocketInfo>(std::move(*conn), Interface{.name = "fallback"}, newIP));
    }
  } else {
    auto conn = listenUDPReuseAddr(0, kDiscoveryPort);
    if (!conn) {
      log("  [局域网] 网络切换: 重新绑定失败: %v", conn.error());
      return;
    }
    auto usable = getUsableInterfaces();
    if (usable && !usable->empty()) {
      for (const auto& iface : *usable) (void)joinGroup(conn->get(), iface.index, 0);
    } else {
      (void)joinGroup(conn->get(), 0, 0);
    }
    fresh.push_back(
        std::make_shared<SocketInfo>(std::move(*conn), Interface{.name = "wlan"}, newIP));
  }
  if (fresh.empty()) {
    log("  [局域网] 网络切换: 无法绑定任何 socket");
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Checked after binding because Stop may have run meanwhile. Stop already swapped out
    // sockets_, so sockets installed now would never be closed; they are closed here instead.
    if (state_ != State::kRunning && state_ != State::kStarting) {
      lock.unlock();
      for (const auto& s : fresh) s->Close();
      return;
    }
    sockets_ = fresh;
    lastIP_ = newIP;
  }
  // Receive tasks start after the sockets are in sockets_, so isSocketActive is true for them from
  // their first check.
  startReceiveTasks(fresh);
  log("  [局域网] 网络已切换 (新IP: %s), 重新绑定 %d 个 socket", ipString(newIP), fresh.size());
}

}  // namespace zl::discovery
