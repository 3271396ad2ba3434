// LocalDiscovery: the LAN discovery service. It announces this device by UDP multicast, keeps a
// table of the devices it hears, answers on an HTTP endpoint, and finds a sender by its pairing
// code (multicast first, then an HTTP scan of the local /24 networks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/result.h"
#include "discovery/interfaces.h"
#include "discovery/message.h"
#include "discovery/sockets.h"
#include "discovery/task_group.h"
#include "state/device_id.h"

namespace zl::discovery {

// One bound discovery socket and the interface it serves. Shared by the service, its receive
// task and device records (an invite leaves through the socket the device was heard on).
class SocketInfo {
 public:
  SocketInfo(UniqueFd conn, Interface served, Ipv4 ip)
      : iface(std::move(served)), localIP(ip), conn_(std::move(conn)), fd_(conn_.get()) {}

  // In the two single-socket modes only the name ("wlan" or "fallback") and index 0.
  const Interface iface;
  const Ipv4 localIP;

  // Sends one datagram; fails once the socket is closed. Any thread.
  Result<void> Send(const UdpAddr& to, std::span<const std::uint8_t> bytes);
  // Wakes a reader blocked on the socket; the descriptor stays open until Close.
  void Shutdown();
  // Closes the descriptor. Only once no thread reads from it any more.
  void Close();
  // The descriptor for the one receive task that reads it.
  int readFd() const { return fd_; }

 private:
  std::mutex mu_;
  UniqueFd conn_;
  const int fd_;
};
using SocketRef = std::shared_ptr<SocketInfo>;

// A device seen on the LAN. Never changed once stored: each message makes a new record.
struct DiscoveredDevice {
  std::vector<std::string> Addresses;  // "tcp://ip:port" of its direct listener
  std::string LocalCode;
  TimePoint LastSeen{};
  std::string Alias;
  std::int64_t TotalFiles = 0;
  std::int64_t TotalSize = 0;
  std::string DeviceType;
  std::string Fingerprint;
  std::string RemoteIP;               // source of the last message
  std::optional<UdpAddr> RemoteAddr;  // source of the last UDP message
  SocketRef RemoteSocket;             // own socket that received it
};

inline constexpr const char* kInfoPath = "/api/localsend/v1/info";
inline constexpr const char* kRegisterPath = "/api/localsend/v1/register";
// Largest register request body the endpoint reads.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

class HttpEndpoint;

// One Start/Stop cycle per object. Setters belong before Start (SetFileInfo and SetAlias also
// work while running). Every public member may be called from any thread. Callbacks run on the
// service's tasks, never under its lock, and must not block for long.
class LocalDiscovery {
 public:
  // `env` and `now` are the host's network and clock; tests pass made-up ones.
  LocalDiscovery(const state::DeviceID& deviceID, int listenPort, std::string localCode,
                 NetEnv env = NetEnv::System(), std::function<TimePoint()> now = Clock::now);
  ~LocalDiscovery();
  LocalDiscovery(const LocalDiscovery&) = delete;
  LocalDiscovery& operator=(const LocalDiscovery&) = delete;

  // Binds the multicast sockets, starts the HTTP endpoint and the background tasks. A second
  // call does nothing. Fails when no socket could be bound, and with the canceled error when
  // Stop came first.
  Result<void> Start();
  // Ends everything Start began; the HTTP endpoint gets up to 2 s to finish its requests. A Stop
  // during Start waits for Start to finish and then stops what it started; a Stop before Start
  // keeps the service from ever starting. When it returns, nothing of the service runs. Not
  // from the service's own callbacks.
  void Stop();

  void SetSenderMode(bool on);
  void SetAlias(std::string alias);
  void SetFileInfo(std::int64_t files, std::int64_t bytes);
  void SetExtraSubnets(std::vector<std::string> subnets);
  // Also reports every device already known to the new callback.
  void SetDeviceFoundCallback(std::function<void(const DiscoveredDevice&)> cb);
  void SetDeviceLostCallback(std::function<void(const DiscoveredDevice&)> cb);
  void SetInviteReceivedCallback(std::function<void(const MulticastMessage&)> cb);
  void SetLogCallback(LogFn cb);
  void SetLocalCode(std::string code);
  std::string LocalCode() const;
  const std::string& Fingerprint() const { return fingerprint_; }
  // The callback that log lines go to (empty: standard output), for work done on the
  // service's behalf outside it, such as sending an invite.
  LogFn LogCallback() const { return logCallback(); }

  // The own message as peers see it.
  MulticastMessage BuildMulticastMessage(bool announce) const;
  // Sends one announcement from every socket; fails only when encoding fails.
  Result<void> Announce();

  // The device's record, or nullopt when unknown or silent for more than 3 s.
  std::optional<DiscoveredDevice> GetDevice(const std::string& fingerprint) const;
  std::vector<DiscoveredDevice> GetDiscoveredDevices() const;

  // Looks for the device announcing `code`: the table, then 5 s of multicast probes, then an
  // HTTP scan of the local /24 networks, then waits up to 10 s from the start. Blocks. Fails
  // with the context's error when `ctx` ends first, else "device with code %s not found".
  Result<DiscoveredDevice> FindDeviceByCode(const Ctx& ctx, const std::string& code);
  // Asks every host of each local /24 (and each extra subnet) for its info, 50 at a time, 500 ms
  // each; the first that reports `code` wins. "no subnets to scan", "not found", or the
  // context's error.
  Result<DiscoveredDevice> httpScanForDevice(const Ctx& ctx, const std::string& code);

  // Records a message from a peer (UDP, register request or reply). True for a new device.
  bool processDiscoveredMessage(const MulticastMessage& msg, const std::string& sourceIP,
                                std::optional<UdpAddr> sourceAddr, SocketRef socket);
  // Removes devices silent for more than 3 s and reports them.
  void cleanupExpiredDevices();
  // Rebinds and re-announces when the default-route address has changed.
  void checkNetworkChange();
  // Replaces every socket, for a host whose address is now `newIP`.
  void rebindSockets(Ipv4 newIP);
  // Sends the own (non-announcing) message to `addr` from every socket.
  void sendReply(const UdpAddr& addr);

  // Handlers of the HTTP endpoint; `remoteAddr` is the request's source address text.
  struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
  };
  HttpAnswer handleInfo();
  HttpAnswer handleRegister(const std::string& method, const std::string& body,
                            const std::string& remoteAddr);

  // State for tests and diagnostics.
  std::optional<Ipv4> LastIP() const;
  std::vector<Ipv4> SocketIPs() const;
  bool HttpServing() const;

 private:
  // Idle -> Starting -> Running -> Stopping -> Stopped; Idle -> Stopped when stopped unstarted.
  // A failed Start also ends in Running (with nothing bound), for Stop to finish.
  enum class State { kIdle, kStarting, kRunning, kStopping, kStopped };

  template <typename... Args>
  void log(std::string_view format, const Args&... args) const {
    emitLog(logCallback(), Sprintf(format, args...));
  }
  LogFn logCallback() const;

  void logNetworkInterfaces();
  std::optional<Ipv4> discoverLocalIP() const { return env_.routeProbe(); }
  Result<InterfaceList> getUsableInterfaces() const;
  // Binds one socket per usable interface (wildcard address, membership on that interface).
  std::vector<SocketRef> bindPerInterface(const InterfaceList& usable, bool withLogs);
  bool isSocketActive(const SocketRef& socket) const;
  void startReceiveTasks(const std::vector<SocketRef>& sockets);
  void startHttpEndpoint();
  Result<void> bindAndStart();
  void setState(State state);

  void announceLoop(std::stop_token stop);
  void receiveLoop(std::stop_token stop, SocketRef socket);
  void cleanupLoop(std::stop_token stop);
  void handleInvite(const MulticastMessage& msg, const std::string& sourceIP);
  void sendHTTPReply(Ipv4 peer);
  // Starts a reply task for an announcement from `peer` unless one is already under way.
  void startReply(Ipv4 peer);
  std::optional<DiscoveredDevice> lookupCode(const std::string& code) const;

  const state::DeviceID deviceID_;
  const std::string fingerprint_;
  const int listenPort_;
  const NetEnv env_;
  const std::function<TimePoint()> now_;
  std::string localCode_;  // written only before Start

  mutable std::shared_mutex mu_;
  std::vector<SocketRef> sockets_;
  std::map<std::string, std::shared_ptr<const DiscoveredDevice>> devices_;
  std::map<std::string, std::shared_ptr<const DiscoveredDevice>> codeIndex_;
  State state_ = State::kIdle;
  std::condition_variable_any stateChanged_;
  bool senderMode_ = false;
  std::unique_ptr<HttpEndpoint> httpServer_;
  std::vector<std::string> extraSubnets_;
  std::optional<Ipv4> lastIP_;
  std::string alias_;
  std::int64_t totalFiles_ = 0;
  std::int64_t totalSize_ = 0;
  std::function<void(const DiscoveredDevice&)> onDeviceFound_;
  std::function<void(const DiscoveredDevice&)> onDeviceLost_;
  std::function<void(const MulticastMessage&)> onInviteReceived_;
  LogFn onLog_;

  std::mutex replyMu_;
  std::set<Ipv4> repliesInFlight_;

  std::stop_source stopCh_;
  // Declared last: stopped and joined before the members they use go away.
  TaskGroup replyTasks_{32};
  TaskGroup scanTasks_{200};
  TaskGroup receiveTasks_{64};
  std::jthread announceTask_;
  std::jthread cleanupTask_;
};

}  // namespace zl::discovery
