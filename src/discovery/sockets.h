// The discovery service's own small socket layer: reuse-address UDP and TCP listeners, group
// membership, datagram send and receive with a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"
#include "discovery/interfaces.h"

namespace zl::discovery {

inline constexpr std::uint16_t kDiscoveryPort = 23317;
inline constexpr Ipv4 kMulticastGroup = 0xE00000A7;  // 224.0.0.167
inline constexpr const char* kMulticastGroupText = "224.0.0.167";

struct UdpAddr {
  Ipv4 ip = 0;
  std::uint16_t port = 0;
  std::string String() const;  // "ip:port"
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

// A UDP socket with SO_REUSEADDR (and nothing else) set before it is bound to `ip`:`port`;
// ip 0 is every local IPv4 address. Fails with the platform's error.
Result<UniqueFd> listenUDPReuseAddr(Ipv4 ip, std::uint16_t port);
// A TCP listener with SO_REUSEADDR (never SO_REUSEPORT) on every local IPv4 address.
Result<UniqueFd> listenTCPReuseAddr(std::uint16_t port);

// Joins the discovery group on the interface `ifindex` (0: the system's default interface).
Result<void> joinGroup(int fd, int ifindex, Ipv4 localIP);
// Makes the socket deliver only datagrams of groups it joined itself (IP_MULTICAST_ALL off) and
// send its multicast datagrams out of `ifindex`.
Result<void> bindMulticastToInterface(int fd, int ifindex, Ipv4 localIP);

// Sends one datagram; errors are returned for the caller to ignore or report.
Result<void> sendDatagram(int fd, const UdpAddr& to, std::span<const std::uint8_t> bytes);

struct Datagram {
  std::size_t size = 0;
  UdpAddr from;
};
// Waits until `deadline` for one datagram into `buf`. kTimeout when the deadline passes,
// kClosed when the socket was shut down.
Result<Datagram> receiveDatagram(int fd, std::span<std::uint8_t> buf, Deadline deadline);

}  // namespace zl::discovery
