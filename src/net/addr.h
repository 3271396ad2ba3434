// Address texts: host/port splitting, socket address formatting and the private-address test.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace zl::net {

// The direct TLS port of a sending device.
inline constexpr int kDirectPort = 23000;

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". nullopt when there is no port or the brackets and
// colons do not form one of those shapes (a bare IPv6 address has too many colons).
std::optional<HostPort> trySplitHostPort(std::string_view addr);
// "host:port", bracketing hosts that contain a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The dial form of an address a user or a peer gave: a leading "tcp://" is dropped, and an
// address without a port gets the direct port ("192.168.1.24" -> "192.168.1.24:23000").
std::string normalizeDialAddr(std::string_view addr);

// "ip:port" of a socket address ("[v6]:port" for IPv6; IPv4-mapped IPv6 prints as IPv4).
std::string sockaddrText(const sockaddr* sa, socklen_t len);
// The IP part of a socket address, IPv4-mapped IPv6 shown as IPv4.
std::string sockaddrIP(const sockaddr* sa, socklen_t len);

// True when `addr` (with or without "scheme://" and port) designates a private (10/8, 172.16/12,
// 192.168/16, fc00::/7) or loopback (127/8, ::1) address. Link-local counts as neither. A host
// name is resolved with the system resolver (blocking) and its first address is tested.
bool isPrivateAddr(std::string_view addr);

}  // namespace zl::net
