// Reuse-address listeners, multicast membership and datagram I/O on plain descriptors.
#include "discovery/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"

namespace zl::discovery {

std::string UdpAddr::String() const { return Sprintf("%s:%d", ipString(ip), port); }

namespace {

// Ipv4 values are kept in host order. Both the address and the port are converted to network byte
// order here, and back again on receive.
sockaddr_in toSockaddr(Ipv4 ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  return sa;
}

Result<UniqueFd> listenReuseAddr(int type, Ipv4 ip, std::uint16_t port, const char* network) {
  const std::string subject =
      Sprintf("%s %s:%d", network, ip == 0 ? "0.0.0.0" : ipString(ip), port);
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError("listen", subject, errno));
  int one = 1;
  // The option must be set before bind to take effect. It lets several sockets that all set it
  // bind the same UDP port.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(sysError("listen", subject, errno));
  }
  sockaddr_in sa = toSockaddr(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(sysError("listen", subject, errno));
  }
  // Only stream sockets listen; a UDP socket is returned right after bind. On any earlier return
  // the UniqueFd closes the descriptor.
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(sysError("listen", subject, errno));
  }
  return fd;
}

}  // namespace

Result<UniqueFd> listenUDPReuseAddr(Ipv4 ip, std::uint16_t port) {
  return listenReuseAddr(SOCK_DGRAM, ip, port, "udp4");
}

Result<UniqueFd> listenTCPReuseAddr(std::uint16_t port) {
  return listenReuseAddr(SOCK_STREAM, 0, port, "tcp");
}

Result<void> joinGroup(int fd, int ifindex, Ipv4 localIP) {
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = htonl(kMulticastGroup);
  // With index 0 the kernel picks the interface. Otherwise both the index and the local address
  // are given, and a nonzero imr_ifindex takes precedence.
  req.imr_address.s_addr = ifindex == 0 ? htonl(INADDR_ANY) : htonl(localIP);
  req.imr_ifindex = ifindex;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
    return fail(sysError("setsockopt", "", errno));
  }
  return {};
}

Result<void> bindMulticastToInterface(int fd, int ifindex, Ipv4 localIP) {
  int off = 0;
  // On Linux, IP_MULTICAST_ALL defaults to on. A socket bound to the wildcard address would then
  // also receive datagrams for groups joined by other sockets on the same port, such as those
  // serving other interfaces.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
    return fail(sysError("setsockopt", "", errno));
  }
  ip_mreqn req{};
  req.imr_address.s_addr = htonl(localIP);
  req.imr_ifindex = ifindex;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
    return fail(sysError("setsockopt", "", errno));
  }
  return {};
}

Result<void> sendDatagram(int fd, const UdpAddr& to, std::span<const std::uint8_t> bytes) {
  sockaddr_in sa = toSockaddr(to.ip, to.port);
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return fail(sysError("write udp", to.String(), errno));
  return {};
}

Result<Datagram> receiveDatagram(int fd, std::span<std::uint8_t> buf, Deadline deadline) {
  for (;;) {
    // The remaining time is recomputed on every pass, so retries after EINTR or EAGAIN do not
    // extend the wait. A never-ending deadline makes poll block with -1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
    pollfd p{fd, POLLIN, 0};
    int timeoutMs = deadline.isNever() ? -1 : static_cast<int>(left.count());
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read udp", "", errno));
    }
    if (r == 0) return fail(ErrorKind::kTimeout, "read udp: i/o timeout");
    // Both directions shut down: the owner took the socket out of service.
    if ((p.revents & POLLHUP) != 0) return fail(closedError());
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT means that if the datagram is already gone, EAGAIN loops back to poll instead
    // of blocking past the deadline. MSG_TRUNC makes recvfrom return the full datagram length:
    // 2000 bytes read into a 1500-byte buffer return 2000, and the size is then clamped to 1500.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sysError("read udp", "", errno));
    }
    Datagram d;
    // A datagram longer than the buffer was cut; it is handed on cut and fails to decode.
    d.size = std::min(static_cast<std::size_t>(n), buf.size());
    d.from = UdpAddr{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    return d;
  }
}

}  // namespace zl::discovery
