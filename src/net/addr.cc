/*
 * Parses, builds and classifies address texts. trySplitHostPort is the shape test that
 * normalizeDialAddr and isPrivateAddr use to decide whether a port is present, and sockaddrText
 * builds on sockaddrIP and joinHostPort. The private test first checks for an IP literal. Only
 * when the host is not one does it go to the blocking system resolver, and then it tests the
 * resolver's first answer.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace zl::net {

std::optional<HostPort> trySplitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; a text with no
  // colon has no port and yields nullopt.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    // Strips the brackets; what remains must hold no further bracket, so "[[::1]]:80" is refused.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // "a:b:c" or stray brackets: an IPv6 address needs its brackets
  }
  // A bracketed port such as "[::1]:[80]" is refused; the port is otherwise not checked, so
  // "host:" yields an empty port.
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string normalizeDialAddr(std::string_view addr) {
  if (addr.starts_with("tcp://")) addr.remove_prefix(6);
  if (!trySplitHostPort(addr)) return std::string(addr) + ":" + std::to_string(kDirectPort);
  return std::string(addr);
}

namespace {

// An IPv4-mapped IPv6 address as its IPv4 form, so that dual-stack sockets report peers the way
// IPv4 ones do.
bool mappedV4(const sockaddr_in6* s6, in_addr* out) {
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return false;
  std::memcpy(&out->s_addr, &s6->sin6_addr.s6_addr[12], 4);
  return true;
}

bool privateV4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 24) == 127;
}

bool privateIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return privateV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::uint32_t a;
      std::memcpy(&a, &v6.s6_addr[12], 4);
      return privateV4(ntohl(a));
    }
    // fc00::/7 is tested on the first byte with its lowest bit masked, so both fc.. and fd..
    // match, while fe80:: gives 0xFE and does not.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

}  // namespace

std::string sockaddrIP(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The length check keeps a short buffer from being read as a full sockaddr_in; any other family,
  // or a length that is too short, gives an empty text.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    in_addr v4{};
    if (mappedV4(s6, &v4)) {
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  return "";
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  std::string ip = sockaddrIP(sa, len);
  if (ip.empty()) return "";
  int port = sa->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return joinHostPort(ip, std::to_string(port));
}

bool isPrivateAddr(std::string_view addr) {
  if (auto scheme = addr.find("://"); scheme != std::string_view::npos) {
    addr.remove_prefix(scheme + 3);
  }
  std::string host;
  if (auto hp = trySplitHostPort(addr)) {
    host = hp->host;
  } else {
    host = std::string(addr);
  }
  // IP literals are decided without the resolver; an empty host, as from "" or ":80", is not
  // private.
  if (isIPLiteral(host)) return privateIP(host);
  if (host.empty()) return false;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup counts as not private.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  std::string first = sockaddrIP(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return !first.empty() && privateIP(first);
}

}  // namespace zl::net
