// Announcements, the receive tasks and the device table with its code index and expiry.
#include <array>

#include "discovery/local_discovery.h"

namespace zl::discovery {

namespace {

// A device whose LastSeen is more than 3 s old is hidden by GetDevice and removed by
// cleanupExpiredDevices, so a peer stays listed only while it keeps announcing or replying more
// often than this.
constexpr auto kDeviceTimeout = 3s;
// Each receive waits at most 500 ms, so receiveLoop rechecks the stop token and whether its socket
// is still in service at least that often.
constexpr auto kReadDeadline = 500ms;
// 65536 bytes holds the largest UDP payload, so no datagram is cut short before decoding.
constexpr std::size_t kDatagramBuffer = 65536;
// A LAN has far fewer devices; the cap keeps a flood of made-up identities from growing the
// tables without bound.
constexpr std::size_t kMaxDevices = 4096;

// The span points into s and is valid only while s lives; Announce and sendReply keep their
// encoded string alive across every send.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

MulticastMessage LocalDiscovery::BuildMulticastMessage(bool announce) const {
  std::string alias;
  std::int64_t files = 0;
  std::int64_t size = 0;
  {
    std::shared_lock lock(mu_);
    alias = alias_;
    files = totalFiles_;
    size = totalSize_;
  }
  MulticastMessage m;
  m.Alias = alias.empty() ? "ZephLark" : alias;
  m.Version = "1.0";
  m.DeviceModel = "linux";
  m.DeviceType = env_.isMobile() ? "mobile" : "desktop";
  m.Fingerprint = fingerprint_;
  m.Protocol = "https";
  m.Announce = announce;
  m.LocalCode = localCode_;
  if (!localCode_.empty()) {
    m.Port = listenPort_;
    m.Addresses = GetLocalAddresses(listenPort_, env_);
    m.TotalFiles = files;
    m.TotalSize = size;
  }
  return m;
}

// The message is encoded once. The socket list is copied under the lock so the sends run without
// mu_ held. Send failures are ignored, so the call reports success even if every socket fails.
Result<void> LocalDiscovery::Announce() {
  const std::string data = EncodeMulticastMessage(BuildMulticastMessage(true));
  std::vector<SocketRef> sockets;
  {
    std::shared_lock lock(mu_);
    sockets = sockets_;
  }
  const UdpAddr group{kMulticastGroup, kDiscoveryPort};
  for (const auto& s : sockets) (void)s->Send(group, bytesOf(data));
  return {};
}

// A reply has Announce false and goes to the announcer's unicast address. It is sent on every
// bound socket, not only the one the announcement arrived on.
void LocalDiscovery::sendReply(const UdpAddr& addr) {
  const std::string data = EncodeMulticastMessage(BuildMulticastMessage(false));
  std::vector<SocketRef> sockets;
  {
    std::shared_lock lock(mu_);
    sockets = sockets_;
  }
  for (const auto& s : sockets) (void)s->Send(addr, bytesOf(data));
}

// Three announcements 100 ms apart go out first, then the loop wakes for whichever is due sooner:
// the next announcement or the 3 s network-change check.
void LocalDiscovery::announceLoop(std::stop_token stop) {
  for (int i = 0; i < 3; ++i) {
    (void)Announce();
    if (!sleepFor(stop, 100ms)) return;
  }
  Duration period;
  {
    std::shared_lock lock(mu_);
    // The period is read once after the initial burst. Sender mode wins with 200 ms, a code alone
    // gives 30 s, otherwise 300 ms. Changes made later are not seen by this loop.
    period = senderMode_ ? Duration(200ms) : !localCode_.empty() ? Duration(30s) : Duration(300ms);
  }
  auto nextAnnounce = Clock::now() + period;
  auto nextCheck = Clock::now() + 3s;
  while (!stop.stop_requested()) {
    auto wake = std::min(nextAnnounce, nextCheck);
    // sleepFor returns false once stop is requested, which ends the task.
    if (!sleepFor(stop, wake - Clock::now())) return;
    auto now = Clock::now();
    if (now >= nextAnnounce) {
      (void)Announce();
      // Adding the period keeps a steady cadence. After a long stall the deadline is reset to now
      // plus period instead of firing a run of catch-up announcements.
      nextAnnounce += period;
      if (nextAnnounce < now) nextAnnounce = now + period;
    }
    if (now >= nextCheck) {
      checkNetworkChange();
      // Measured from after checkNetworkChange returns, so a slow check pushes the next one back
      // instead of stacking up.
      nextCheck = Clock::now() + 3s;
    }
  }
}

void LocalDiscovery::receiveLoop(std::stop_token stop, SocketRef socket) {
  std::vector<std::uint8_t> buf(kDatagramBuffer);
  while (!stop.stop_requested()) {
    auto got = receiveDatagram(socket->readFd(), buf, Deadline::after(kReadDeadline));
    if (!got) {
      // A timeout or read error only ends the loop once the socket is out of service; otherwise it
      // retries.
      if (!isSocketActive(socket)) break;
      continue;
    }
    auto msg = DecodeMulticastMessage(
        std::string_view(reinterpret_cast<const char*>(buf.data()), got->size));
    if (!msg) continue;
    // Multicast loops back to the sender, so the node's own announcements are dropped here.
    if (msg->Fingerprint == fingerprint_) continue;
    const std::string source = ipString(got->from.ip);
    // Invites received over UDP go only to the invite callback and never enter the device table.
    if (msg->Type == "invite") {
      handleInvite(*msg, source);
      continue;
    }
    if (processDiscoveredMessage(*msg, source, got->from, socket)) {
      log("  [局域网] 发现设备: %s (配对码: %s, 来自: %s)", msg->Alias, msg->LocalCode, source);
    }
    // Only announcements get a reply, and replies carry Announce false, so two nodes never answer
    // each other's replies in a loop.
    if (msg->Announce) startReply(got->from.ip);
  }
  // Out of service (Stop or a rebind): nobody reads the descriptor any more.
  socket->Close();
}

// The callback is copied under the lock and called after it is released, so it runs without mu_
// held.
void LocalDiscovery::handleInvite(const MulticastMessage& msg, const std::string& sourceIP) {
  std::function<void(const MulticastMessage&)> cb;
  {
    std::shared_lock lock(mu_);
    cb = onInviteReceived_;
  }
  if (!cb) return;
  log("  [局域网] 收到邀请: %s (来自: %s)", msg.Alias, sourceIP);
  cb(msg);
}

// Each message builds a fresh immutable record that replaces the old one, so copies already handed
// out never change. Returns true only the first time a fingerprint is seen; the node's own
// fingerprint is always rejected.
bool LocalDiscovery::processDiscoveredMessage(const MulticastMessage& msg,
                                              const std::string& sourceIP,
                                              std::optional<UdpAddr> sourceAddr, SocketRef socket) {
  if (msg.Fingerprint == fingerprint_) return false;
  auto dev = std::make_shared<DiscoveredDevice>();
  dev->Addresses = msg.Addresses;
  if (dev->Addresses.empty()) {
    dev->Addresses.push_back(
        Sprintf("tcp://%s:%d", sourceIP, msg.Port == 0 ? std::int64_t{kDiscoveryPort} : msg.Port));
  }
  dev->LocalCode = msg.LocalCode;
  dev->Alias = msg.Alias;
  dev->DeviceType = msg.DeviceType;
  dev->TotalFiles = msg.TotalFiles;
  dev->TotalSize = msg.TotalSize;
  dev->Fingerprint = msg.Fingerprint;
  dev->LastSeen = now_();
  dev->RemoteIP = sourceIP;
  dev->RemoteAddr = sourceAddr;
  dev->RemoteSocket = std::move(socket);

  bool isNew = false;
  std::function<void(const DiscoveredDevice&)> found;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(msg.Fingerprint);
    isNew = it == devices_.end();
    // When the table is full, only new fingerprints are refused; known devices are still
    // refreshed.
    if (isNew && devices_.size() >= kMaxDevices) return false;
    if (!isNew && !dev->RemoteAddr && it->second->RemoteAddr) {
      // Learned over HTTP this time: keep the UDP path so an invite can still use it.
      dev->RemoteAddr = it->second->RemoteAddr;
      dev->RemoteSocket = it->second->RemoteSocket;
    }
    std::shared_ptr<const DiscoveredDevice> record = dev;
    devices_[msg.Fingerprint] = record;
    // The code index has its own cap, but a code already indexed can always be repointed. A code
    // the device has since dropped keeps pointing at the older record until that record expires.
    if (!dev->LocalCode.empty() &&
        (codeIndex_.size() < kMaxDevices || codeIndex_.count(dev->LocalCode) != 0)) {
      codeIndex_[dev->LocalCode] = record;
    }
    found = onDeviceFound_;
  }
  if (isNew && found) found(*dev);
  return isNew;
}

void LocalDiscovery::cleanupLoop(std::stop_token stop) {
  while (sleepFor(stop, 1s)) cleanupExpiredDevices();
}

// Expired records are collected under the lock and reported after it is released. With no lost
// callback set, nothing is logged.
void LocalDiscovery::cleanupExpiredDevices() {
  const auto now = now_();
  std::vector<std::shared_ptr<const DiscoveredDevice>> removed;
  std::function<void(const DiscoveredDevice&)> lost;
  {
    std::unique_lock lock(mu_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (now - it->second->LastSeen > kDeviceTimeout) {
        removed.push_back(it->second);
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
    // Entries under a code go with the record they point to; this also drops entries under
    // codes a device announced earlier and has since replaced.
    for (auto it = codeIndex_.begin(); it != codeIndex_.end();) {
      // An entry under an abandoned code points to a record whose LastSeen no longer advances, so
      // it ages out even though the device is still live.
      if (now - it->second->LastSeen > kDeviceTimeout) {
        it = codeIndex_.erase(it);
      } else {
        ++it;
      }
    }
    lost = onDeviceLost_;
  }
  if (!lost) return;
  for (const auto& dev : removed) {
    log("  [局域网] 设备离线: %s (%s)", dev->Alias, dev->Fingerprint);
    lost(*dev);
  }
}

// Stale records are filtered out here even before cleanup has run; the result is a copy.
std::optional<DiscoveredDevice> LocalDiscovery::GetDevice(const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(fingerprint);
  if (it == devices_.end() || now_() - it->second->LastSeen > kDeviceTimeout) return std::nullopt;
  return *it->second;
}

// No age filter is applied, so records past the timeout appear until cleanupExpiredDevices removes
// them.
std::vector<DiscoveredDevice> LocalDiscovery::GetDiscoveredDevices() const {
  std::shared_lock lock(mu_);
  std::vector<DiscoveredDevice> out;
  out.reserve(devices_.size());
  for (const auto& [fp, dev] : devices_) out.push_back(*dev);
  return out;
}

// No age check is made; an entry's freshness depends entirely on cleanupExpiredDevices.
std::optional<DiscoveredDevice> LocalDiscovery::lookupCode(const std::string& code) const {
  std::shared_lock lock(mu_);
  auto it = codeIndex_.find(code);
  if (it == codeIndex_.end()) return std::nullopt;
  return *it->second;
}

}  // namespace zl::discovery
