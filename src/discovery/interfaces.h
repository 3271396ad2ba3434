// Which interfaces and IPv4 addresses LAN discovery uses, which addresses it advertises and in
// what order, the default-route probe, and the interface listing written to the discovery log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zl::discovery {

// An IPv4 address in host byte order (10.0.0.1 is 0x0A000001).
using Ipv4 = std::uint32_t;

std::string ipString(Ipv4 ip);
// Parses a dotted quad; nullopt for anything else.
std::optional<Ipv4> parseIpv4(std::string_view text);

struct InterfaceAddr {
  Ipv4 ip = 0;
  std::optional<Ipv4> mask;  // absent for a bare address (no prefix known)
};

struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<InterfaceAddr> addrs;  // IPv4 only (IPv4-mapped IPv6 addresses included)
};

using InterfaceList = std::vector<Interface>;

// The host's view of the network, injectable so the selection rules can be tested with made-up
// interface lists and routes. Every member may be called from any thread.
struct NetEnv {
  // Enumerates interfaces with their IPv4 addresses, in the platform's order.
  std::function<Result<InterfaceList>()> interfaces;
  // The local address of the default route, or nullopt when there is none.
  std::function<std::optional<Ipv4>()> routeProbe;
  // True on a mobile system, where sockets bind the wildcard address.
  std::function<bool()> isMobile;

  // The real host: getifaddrs, a connected-UDP route probe and "/system/build.prop".
  static NetEnv System();
};

// getifaddrs() grouped by interface in first-seen order.
Result<InterfaceList> enumerateInterfaces();

// Connects an IPv4 UDP socket to well-known resolvers (100 ms each, no datagram is sent) and
// returns the first non-loopback local address the kernel picks. At most 400 ms.
std::optional<Ipv4> discoverLocalIPStatic();

// Interfaces that are up, not loopback, multicast-capable and have an IPv4 address with a
// prefix, in enumeration order.
InterfaceList usableInterfaces(const InterfaceList& all);

// VPN adapters, Hyper-V switches and tunnels, by name (case-insensitive).
bool isVirtualInterface(const Interface& iface);
// Link-local, carrier-grade NAT (100.64.0.0/10), /32 host routes and the shared-connection
// hotspot range 192.168.137.0/24.
bool isVirtualIP(Ipv4 ip, std::optional<Ipv4> mask);

// Rank of an advertised "tcp://ip:port" text: -1 for the default-route address, 0 for
// 192.168.*, 1 for 10.*, 2 for everything else. Lower ranks are advertised first.
int addrPriority(std::string_view addr, std::optional<Ipv4> defaultRoute);

// The "tcp://ip:port" texts this host advertises for a listener on `port`: addresses of real,
// up, non-loopback interfaces, the route-probe address when there is none, sorted stably by
// addrPriority. Never fails; may be empty.
std::vector<std::string> GetLocalAddresses(int port, const NetEnv& env);
std::vector<std::string> GetLocalAddresses(int port);

// Number of leading one bits of `mask`; 0 when the mask is not contiguous.
int prefixLength(Ipv4 mask);

// The lines of the interface listing (without the final advertised-address line).
std::vector<std::string> interfaceListingLines(const Result<InterfaceList>& all);

}  // namespace zl::discovery
