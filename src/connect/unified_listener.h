// The sender's side of making a link: one race between the direct TLS port and a room on every
// relay, plus the LAN discovery service that announces the pairing code.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "discovery/local_discovery.h"
#include "net/conn_type.h"
#include "net/direct.h"
#include "net/tls.h"
#include "state/certificate.h"

namespace zl::connect {

using StatusFn = std::function<void(const net::ConnectionStatus&)>;

struct ListenerSettings {
  state::TlsCertificate cert;
  std::vector<std::string> relayAddrs;  // "host:port", in configuration order
  std::string code;                     // empty: adopt the discovery service's code
  std::vector<std::string> extraSubnets;
  StatusFn onStatus;
  LogFn onLog;
  int port = net::kDirectPort;  // the direct port; tests pass 0
};

// All members may be called from any thread; Accept runs one call at a time.
class UnifiedListener {
 public:
  // Derives the own DeviceID ("get device ID: %w") and opens the direct TLS listener ("create
  // direct listener: %w").
  [[nodiscard]] static Result<std::unique_ptr<UnifiedListener>> New(ListenerSettings settings);
  ~UnifiedListener();
  UnifiedListener(const UnifiedListener&) = delete;
  UnifiedListener& operator=(const UnifiedListener&) = delete;

  // Creates the sender-mode discovery service with a fresh pairing code (or the given one) and
  // starts it. The service exists afterwards even when starting it failed; a second call does
  // nothing.
  [[nodiscard]] Result<void> StartLocalDiscovery();
  // Races the direct port against every relay and returns the first link whose TLS handshake
  // completes; the others are abandoned. Blocks until a link, every path failed, or `ctx` ended
  // (the context's error).
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> Accept(const Ctx& ctx);
  // Stops discovery and closes the direct listener.
  void Close();

  // Handed to the discovery service, so they take effect only after StartLocalDiscovery (the
  // found callback is then also called for every device already known). They run on the
  // service's tasks.
  void SetDeviceFoundCallback(std::function<void(const discovery::DiscoveredDevice&)> cb);
  void SetDeviceLostCallback(std::function<void(const discovery::DiscoveredDevice&)> cb);
  std::optional<discovery::DiscoveredDevice> GetDevice(const std::string& fingerprint) const;

  // Pushes the pairing code to `device` (a record from GetDevice). Waits 500 ms and fails with
  // "device not found: %s" unless the device was heard again meanwhile; then sends by UDP
  // through the socket that heard it, else by HTTP to its address. Fails with "local discovery
  // not started", the UDP error, the HTTP error, or "device has no address info"; with the
  // canceled error when `stop` is requested while it waits. Blocks 0.7 s to 5.5 s.
  [[nodiscard]] Result<void> SendInvite(const discovery::DiscoveredDevice& device,
                                        std::stop_token stop = {});

  // The pairing code (after StartLocalDiscovery), the direct port, the discovery service.
  std::string Code() const;
  int Port() const { return direct_->Port(); }
  // Valid as long as the listener: the service, once created, is never replaced.
  discovery::LocalDiscovery* LocalDiscovery() const { return discovery().get(); }
  const state::DeviceID& DeviceID() const { return deviceID_; }

 private:
  using Outcome = Result<std::unique_ptr<net::UnifiedConn>>;
  explicit UnifiedListener(ListenerSettings settings) : s_(std::move(settings)) {}
  template <typename... Args>
  void log(std::string_view format, const Args&... args) const;
  void relayTask(const Ctx& ctx, const std::string& relay, const std::string& code,
                 const std::shared_ptr<BoundedQueue<Outcome>>& results);

  std::shared_ptr<discovery::LocalDiscovery> discovery() const;

  ListenerSettings s_;
  state::DeviceID deviceID_;
  std::unique_ptr<net::DirectListener> direct_;
  std::shared_ptr<const net::TlsConfig> tls_;
  mutable std::mutex mu_;  // guards discovery_ and code_
  // Set once by StartLocalDiscovery, read by every other thread.
  std::shared_ptr<discovery::LocalDiscovery> discovery_;
  std::string code_;
  // Tasks of earlier Accept calls; joined before the next race and on destruction.
  std::vector<std::jthread> tasks_;
};

}  // namespace zl::connect
