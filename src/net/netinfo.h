// Network helpers around links: TCP tuning, local addresses and host name, connection details.
#pragma once

#include <string>
#include <vector>

#include "net/direct.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace zl::net {

// Tunes the TCP connection under a link for bulk transfer: keep-alive every 30 s, a 30 s user
// timeout (unacknowledged data ends the link with "i/o timeout"), no-delay, 4 MiB send and
// receive buffers. Failures are ignored.
void OptimizeTCPConn(TcpConn& conn);
void OptimizeTCPConn(TlsConn& conn);
void OptimizeTCPConn(UnifiedConn& conn);

// The IPv4 addresses of the up, non-loopback interfaces, in the order the system lists them.
// Empty when the interfaces cannot be listed.
std::vector<std::string> GetLocalAddresses();

// The host name, or empty when it cannot be determined.
std::string GetLocalHostname();

struct ConnectionInfo {
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;  // reverse lookup of RemoteIP; empty when it fails or is slow
};

// The details of a link for status reports. Blocks at most about one second for the reverse
// lookup of the remote address.
ConnectionInfo GetConnectionInfo(const UnifiedConn& conn);
// The same from the two "ip:port" address texts.
ConnectionInfo GetConnectionInfo(const std::string& localAddr, const std::string& remoteAddr);

}  // namespace zl::net
