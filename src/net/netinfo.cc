#include "net/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/addr.h"

namespace zl::net {

void OptimizeTCPConn(TcpConn& conn) {
  int fd = conn.fd();
  setKeepAlive(fd, std::chrono::seconds(30));
  // Data the peer does not acknowledge within this time ends the link (ETIMEDOUT), so a link
  // whose packets simply vanish (a pulled cable, a dead NAT) is given to the retry loop well
  // before the 180 s write deadline.
  int userTimeoutMs = 30000;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void OptimizeTCPConn(TlsConn& conn) { OptimizeTCPConn(conn.tcp()); }
void OptimizeTCPConn(UnifiedConn& conn) { OptimizeTCPConn(conn.Tls()); }

std::vector<std::string> GetLocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    const sockaddr* sa = ifa->ifa_addr;
    socklen_t len = sa->sa_family == AF_INET    ? sizeof(sockaddr_in)
                    : sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                : 0;
    if (len == 0) continue;
    std::string ip = sockaddrIP(sa, len);
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) != 1) continue;  // IPv6 (mapped ones print as v4)
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

std::string GetLocalHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

std::string hostOf(const std::string& addr) {
  if (auto hp = trySplitHostPort(addr)) return hp->host;
  return "";
}

// The result slot of one reverse lookup, shared with the lookup thread so that it may outlive
// the caller who stopped waiting.
struct LookupSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string name;
};

std::string reverseLookup(const std::string& ip, std::chrono::milliseconds limit) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return "";
  }
  auto slot = std::make_shared<LookupSlot>();
  // The system resolver cannot be interrupted. The thread is detached so that a slow lookup is
  // abandoned after `limit`; it only touches the shared slot and ends when the resolver returns.
  std::thread([slot, ss, len] {
    char host[NI_MAXHOST] = {};
    std::string name;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0) {
      name = host;
      if (!name.empty() && name.back() == '.') name.pop_back();
    }
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->name = std::move(name);
    }
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&slot] { return slot->done; })) return "";
  return slot->name;
}

}  // namespace

ConnectionInfo GetConnectionInfo(const std::string& localAddr, const std::string& remoteAddr) {
  ConnectionInfo info;
  info.LocalIP = hostOf(localAddr);
  info.LocalHost = GetLocalHostname();
  info.RemoteIP = hostOf(remoteAddr);
  if (!info.RemoteIP.empty())
    info.RemoteHost = reverseLookup(info.RemoteIP, std::chrono::seconds(1));
  return info;
}

ConnectionInfo GetConnectionInfo(const UnifiedConn& conn) {
  return GetConnectionInfo(conn.LocalAddr(), conn.RemoteAddr());
}

}  // namespace zl::net
