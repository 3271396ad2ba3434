// The receiver's side of making a link: a typed address first and alone, then a LAN search by
// pairing code raced against every relay (which start 2 s later); the first link wins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "discovery/local_discovery.h"
#include "net/conn_type.h"
#include "net/direct.h"
#include "state/certificate.h"

namespace zl::connect {

using StatusFn = std::function<void(const net::ConnectionStatus&)>;

struct ConnectorSettings {
  state::TlsCertificate cert;
  std::vector<std::string> relayAddrs;
  std::string code;
  std::string directAddr;
  std::vector<std::string> extraSubnets;
  std::string alias;
  StatusFn onStatus;
  LogFn onDiscoveryLog;  // without it the connector's own lines are dropped
};

// Serves one Connect call. Status and log callbacks run on the connector's tasks.
class UnifiedConnector {
 public:
  // Fails with "get device ID: %w" for a certificate without a chain.
  [[nodiscard]] static Result<std::unique_ptr<UnifiedConnector>> New(ConnectorSettings settings);
  ~UnifiedConnector();
  UnifiedConnector(const UnifiedConnector&) = delete;
  UnifiedConnector& operator=(const UnifiedConnector&) = delete;

  // Blocks until a link is up, every path failed ("connection failed: %w (check: ...)"), or
  // `ctx` ended (the context's error).
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> Connect(const Ctx& ctx);
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> ConnectByDirectAddr(const Ctx& ctx);
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> ConnectByLocalDiscovery(const Ctx& ctx);
  // Dials every address at once; the first completed handshake wins. A non-empty
  // `expectedFingerprint` must equal the text form of the peer's DeviceID.
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> tryDirectConnectWithTimeout(
      const Ctx& ctx, const std::vector<std::string>& addrs, Duration limit,
      const std::string& expectedFingerprint = "");
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> connectByAnyRelay(const Ctx& ctx);
  [[nodiscard]] Result<std::unique_ptr<net::UnifiedConn>> connectByOneRelay(
      const Ctx& ctx, const std::string& relay);
  // Stops the discovery service of the LAN search, if any.
  void Close();

 private:
  explicit UnifiedConnector(ConnectorSettings s) : s_(std::move(s)) {}
  template <typename... Args>
  void log(std::string_view format, const Args&... args) const;
  void reportStatus(const net::ConnectionStatus& st) const {
    if (s_.onStatus) s_.onStatus(st);
  }

  ConnectorSettings s_;
  state::DeviceID deviceID_;
  std::shared_ptr<const net::TlsConfig> tls_;
  std::mutex mu_;  // guards discovery_
  std::shared_ptr<discovery::LocalDiscovery> discovery_;
};

}  // namespace zl::connect
