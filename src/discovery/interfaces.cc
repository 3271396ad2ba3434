// Interface enumeration, the virtual-interface rules, the route probe and address ordering.
#include "discovery/interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/format.h"

namespace zl::discovery {

std::string ipString(Ipv4 ip) {
  return Sprintf("%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::optional<Ipv4> parseIpv4(std::string_view text) {
  // A dotted quad has at most 15 characters. inet_pton accepts only four decimal parts, and the
  // result is converted to host order.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

Ipv4 fromSockaddr(const sockaddr_in* sa) { return ntohl(sa->sin_addr.s_addr); }

// An IPv6 address of the form ::ffff:a.b.c.d stands for the IPv4 address a.b.c.d.
std::optional<Ipv4> mappedIpv4(const sockaddr_in6* sa) {
  // Mapped form: ten zero bytes, then two 0xFF bytes, then the IPv4 address in the last four.
  const auto* b = sa->sin6_addr.s6_addr;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return (Ipv4{b[12]} << 24) | (Ipv4{b[13]} << 16) | (Ipv4{b[14]} << 8) | Ipv4{b[15]};
}

// Keeps one entry per name, created at the first sighting with that entry's flags; later entries
// of the same name only add addresses. The returned reference stays valid only until the next
// push_back.
Interface& entryFor(InterfaceList& list, const ifaddrs* ifa) {
  for (auto& i : list) {
    if (i.name == ifa->ifa_name) return i;
  }
  Interface i;
  i.name = ifa->ifa_name;
  i.index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
  i.up = (ifa->ifa_flags & IFF_UP) != 0;
  i.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  i.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
  list.push_back(std::move(i));
  return list.back();
}

// Only addresses that came with a netmask count here.
bool hasPrefixedIpv4(const Interface& iface) {
  return std::any_of(iface.addrs.begin(), iface.addrs.end(),
                     [](const InterfaceAddr& a) { return a.mask.has_value(); });
}

bool isLoopbackIp(Ipv4 ip) { return (ip >> 24) == 127; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Asks the kernel which local address it would use towards `dst` without sending anything.
std::optional<Ipv4> probeRoute(Ipv4 dst, std::uint16_t port) {
  // Opens a fresh socket for each probe; UniqueFd closes it on every return.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(dst);
  // A UDP connect only selects a route and a source address; it cannot block, so the 100 ms
  // limit of each attempt is never reached.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  Ipv4 ip = fromSockaddr(&local);
  // A zero or loopback source means no usable route.
  if (ip == 0 || isLoopbackIp(ip)) return std::nullopt;
  return ip;
}

}  // namespace

Result<InterfaceList> enumerateInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(sysError("route", "ip+net", errno));
  InterfaceList list;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // A named entry creates its interface before the address check, so an interface with no
    // address still appears, with empty addrs.
    if (ifa->ifa_name == nullptr) continue;
    Interface& iface = entryFor(list, ifa);
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      a.ip = fromSockaddr(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr));
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
        a.mask = fromSockaddr(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask));
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto v4 = mappedIpv4(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr));
      // IPv6 addresses that are not in mapped form are skipped.
      if (!v4) continue;
      a.ip = *v4;
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET6) {
        a.mask = mappedIpv4(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask));
        // A netmask that is not itself in mapped form contributes its last four bytes as the IPv4
        // mask.
        if (!a.mask) {
          const auto* m =
              reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr.s6_addr;
          a.mask = (Ipv4{m[12]} << 24) | (Ipv4{m[13]} << 16) | (Ipv4{m[14]} << 8) | Ipv4{m[15]};
        }
      }
    } else {
      continue;
    }
    iface.addrs.push_back(a);
  }
  ::freeifaddrs(head);
  return list;
}

std::optional<Ipv4> discoverLocalIPStatic() {
  // Each destination is tried in order on port 53, and the first one that yields a source address
  // wins.
  static constexpr Ipv4 kProbes[] = {0x08080808, 0x01010101, 0xDF050505, 0x72727272};
  for (Ipv4 dst : kProbes) {
    if (auto ip = probeRoute(dst, 53)) return ip;
  }
  return std::nullopt;
}

NetEnv NetEnv::System() {
  return NetEnv{
      .interfaces = [] { return enumerateInterfaces(); },
      .routeProbe = [] { return discoverLocalIPStatic(); },
      .isMobile =
          [] {
            std::error_code ec;
            // A failure to check the file is reported through ec and counts as false.
            return std::filesystem::exists("/system/build.prop", ec);
          },
  };
}

InterfaceList usableInterfaces(const InterfaceList& all) {
  InterfaceList out;
  for (const auto& i : all) {
    // All four conditions must hold, so an interface whose addresses all lack a netmask is left
    // out.
    if (i.up && !i.loopback && i.multicast && hasPrefixedIpv4(i)) out.push_back(i);
  }
  return out;
}

bool isVirtualInterface(const Interface& iface) {
  const std::string name = lower(iface.name);
  // Substring match on the lowercased name, so "tun0" and "vEthernet (WSL)" both match, as does
  // any name containing one of these pieces.
  for (std::string_view needle : {"vethernet", "_tap", "tap-", "tun", "loopback"}) {
    if (name.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool isVirtualIP(Ipv4 ip, std::optional<Ipv4> mask) {
  if ((ip >> 16) == 0xA9FE) return true;             // 169.254.0.0/16
  if ((ip & 0xFFC00000) == 0x64400000) return true;  // 100.64.0.0/10
  if (mask && *mask == 0xFFFFFFFF) return true;      // a /32 host address
  if ((ip >> 8) == 0xC0A889) return true;            // 192.168.137.0/24
  return false;
}

int addrPriority(std::string_view addr, std::optional<Ipv4> defaultRoute) {
  if (addr.substr(0, 6) == "tcp://") addr.remove_prefix(6);
  if (defaultRoute) {
    std::string_view host = addr;
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) host = addr.substr(0, colon);
    if (host == ipString(*defaultRoute)) return -1;
  }
  if (addr.substr(0, 8) == "192.168.") return 0;
  if (addr.substr(0, 3) == "10.") return 1;
  return 2;
}

std::vector<std::string> GetLocalAddresses(int port, const NetEnv& env) {
  std::vector<std::string> out;
  // If enumeration fails, out stays empty and the route-probe fallback below applies.
  auto all = env.interfaces();
  if (all) {
    for (const auto& iface : *all) {
      if (!iface.up || iface.loopback) continue;
      if (isVirtualInterface(iface)) continue;
      for (const auto& a : iface.addrs) {
        // Unlike usableInterfaces, this keeps addresses without a netmask and does not require
        // multicast.
        if (isLoopbackIp(a.ip) || isVirtualIP(a.ip, a.mask)) continue;
        out.push_back(Sprintf("tcp://%s:%d", ipString(a.ip), port));
      }
    }
  }
  // The route probe adds an address only when nothing else was found.
  if (out.empty()) {
    if (auto ip = env.routeProbe()) out.push_back(Sprintf("tcp://%s:%d", ipString(*ip), port));
  }
  // Probes again for the ordering, even when the fallback above has already probed.
  const auto route = env.routeProbe();
  // stable_sort keeps enumeration order within each priority.
  std::stable_sort(out.begin(), out.end(), [&route](const std::string& a, const std::string& b) {
    return addrPriority(a, route) < addrPriority(b, route);
  });
  return out;
}

std::vector<std::string> GetLocalAddresses(int port) {
  return GetLocalAddresses(port, NetEnv::System());
}

// Counts the leading one bits. A mask that is not contiguous gives 0: 0xFFFFFF00 gives 24, but
// 0xFF00FF00 gives 0. The check for 32 avoids a shift by the full width.
int prefixLength(Ipv4 mask) {
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones)) != 0) ++ones;
  Ipv4 rest = ones == 32 ? 0 : (mask << ones);
  return rest == 0 ? ones : 0;
}

std::vector<std::string> interfaceListingLines(const Result<InterfaceList>& all) {
  std::vector<std::string> lines;
  if (!all) {
    // A failed enumeration becomes a single line.
    lines.push_back(Sprintf("  [局域网] 获取网络接口列表失败: %v", all.error()));
    return lines;
  }
  lines.push_back("  [局域网] 网络接口列表:");
  for (const auto& iface : *all) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      // Addresses without a netmask are not listed.
      if (!a.mask) continue;
      // The interface verdict is checked before the address verdict, so an address on a virtual
      // interface is always reported as such.
      const char* verdict = isVirtualInterface(iface)   ? "✗ 虚拟网卡,已过滤"
                            : isVirtualIP(a.ip, a.mask) ? "✗ 虚拟IP,已过滤"
                                                        : "✓";
      lines.push_back(Sprintf("    %s %s (%s) /%d %s", verdict, ipString(a.ip), iface.name,
                              prefixLength(*a.mask), iface.multicast ? "[组播]" : ""));
    }
  }
  return lines;
}

}  // namespace zl::discovery
