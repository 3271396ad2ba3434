/*
 * Tests the rules that pick interfaces and addresses for LAN discovery, using interface lists and
 * routes built in memory and passed in through fakeEnv. The cases cover which names and addresses
 * count as virtual, which interfaces are usable for binding, and the order and fallbacks of the
 * advertised addresses. They also check the exact text of the interface listing, prefix lengths,
 * and addrPriority ranks. The last test enumerates the real host's interfaces.
 */
#include "discovery/interfaces.h"

#include <gtest/gtest.h>

namespace zl::discovery {
namespace {

// Only for literal dotted quads: the result of parseIpv4 is dereferenced without a check.
Ipv4 ip(const char* text) { return *parseIpv4(text); }

Interface iface(std::string name, std::vector<InterfaceAddr> addrs, bool multicast = true) {
  // The counter is shared by every call in the test binary, so each fabricated interface gets a
  // different index; the pre-increment makes the first one 2.
  static int index = 1;
  return Interface{.index = ++index,
                   .mtu = 1500,
                   .name = std::move(name),
                   .up = true,
                   .loopback = false,
                   .multicast = multicast,
                   .addrs = std::move(addrs)};
}

// The default mask gives a /24. Passing nullptr gives a bare address with no prefix, which
// usableInterfaces rejects.
InterfaceAddr addr(const char* text, const char* mask = "255.255.255.0") {
  return InterfaceAddr{ip(text), mask ? std::optional<Ipv4>(ip(mask)) : std::nullopt};
}

// The list is captured by value, so each interfaces() call returns a fresh copy. The route is
// fixed, and isMobile is always false, so the desktop selection path is tested.
NetEnv fakeEnv(InterfaceList list, std::optional<Ipv4> route) {
  return NetEnv{.interfaces = [list] { return Result<InterfaceList>(list); },
                .routeProbe = [route] { return route; },
                .isMobile = [] { return false; }};
}

TEST(Interfaces, VirtualInterfaceAndAddressRules) {
  // "Loopback" is virtual here by its name alone. docker0 and virbr0 are not filtered by name.
  const std::pair<const char*, bool> names[] = {
      {"vEthernet (WSL)", true}, {"tun0", true},     {"utun3", true},    {"my_tap", true},
      {"tap-win", true},         {"Loopback", true}, {"docker0", false}, {"virbr0", false},
      {"wlan0", false},          {"eth0", false}};
  for (auto [name, want] : names) EXPECT_EQ(isVirtualInterface(iface(name, {})), want) << name;

  const std::tuple<const char*, const char*, bool> addrs[] = {
      {"169.254.10.1", "255.255.0.0", true},   {"100.64.0.1", "255.192.0.0", true},
      {"100.127.255.254", nullptr, true},      {"192.168.137.1", "255.255.255.0", true},
      {"10.1.2.3", "255.255.255.255", true},   {"100.128.0.1", "255.255.0.0", false},
      {"192.168.1.5", "255.255.255.0", false}, {"10.1.2.3", nullptr, false}};
  for (auto [a, m, want] : addrs) {
    EXPECT_EQ(isVirtualIP(ip(a), m ? std::optional<Ipv4>(ip(m)) : std::nullopt), want) << a;
  }
}

TEST(Interfaces, UsableNeedsUpMulticastAndAPrefixedAddress) {
  auto down = iface("eth1", {addr("10.0.1.2")});
  down.up = false;
  auto lo = iface("lo", {addr("127.0.0.1", "255.0.0.0")});
  lo.loopback = true;
  // Of these six, only eth0 and tun0 pass: eth1 is down, lo is loopback, nomcast lacks multicast
  // and bare has no prefix.
  InterfaceList all = {iface("eth0", {addr("10.0.0.2")}),
                       down,
                       lo,
                       iface("nomcast", {addr("10.0.2.2")}, /*multicast=*/false),
                       iface("bare", {addr("10.0.3.2", nullptr)}),
                       iface("tun0", {addr("10.8.0.2")})};
  auto usable = usableInterfaces(all);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].name, "eth0");
  EXPECT_EQ(usable[1].name, "tun0");  // no name filter for binding

  // The interface without multicast is still advertised.
  auto advertised = GetLocalAddresses(23000, fakeEnv(all, std::nullopt));
  EXPECT_NE(std::find(advertised.begin(), advertised.end(), "tcp://10.0.2.2:23000"),
            advertised.end());
}

TEST(Interfaces, AdvertisedAddressesPutTheDefaultRouteFirstThenPrivateRanges) {
  InterfaceList all = {iface("docker0", {addr("172.17.0.1", "255.255.0.0")}),
                       iface("eth0", {addr("10.0.0.5")}), iface("wlan0", {addr("192.168.1.5")})};
  EXPECT_EQ(GetLocalAddresses(23000, fakeEnv(all, ip("10.0.0.5"))),
            (std::vector<std::string>{"tcp://10.0.0.5:23000", "tcp://192.168.1.5:23000",
                                      "tcp://172.17.0.1:23000"}));

  InterfaceList mixed = {iface("a", {addr("10.0.0.1")}), iface("b", {addr("172.16.0.1")}),
                         iface("c", {addr("192.168.2.1")}), iface("d", {addr("10.0.0.2")}),
                         iface("e", {addr("192.168.3.1")})};
  // With no route, the stable sort keeps enumeration order inside a rank: c before e (rank 0), a
  // before d (rank 1), then b (rank 2).
  EXPECT_EQ(
      GetLocalAddresses(1, fakeEnv(mixed, std::nullopt)),
      (std::vector<std::string>{"tcp://192.168.2.1:1", "tcp://192.168.3.1:1", "tcp://10.0.0.1:1",
                                "tcp://10.0.0.2:1", "tcp://172.16.0.1:1"}));
}

TEST(Interfaces, FiltersVirtualAdaptersAndFallsBackToTheRouteProbe) {
  InterfaceList all = {iface("vEthernet (WSL)", {addr("172.20.0.1")}),
                       iface("wlan0", {addr("169.254.3.3", "255.255.0.0"), addr("192.168.137.1"),
                                       addr("192.168.1.5")})};
  EXPECT_EQ(GetLocalAddresses(7, fakeEnv(all, std::nullopt)),
            std::vector<std::string>{"tcp://192.168.1.5:7"});

  // Only a tunnel: nothing from the interfaces, so the route probe's address, unfiltered.
  InterfaceList tunnel = {iface("tun0", {addr("100.64.0.7")})};
  EXPECT_EQ(GetLocalAddresses(7, fakeEnv(tunnel, ip("100.64.0.7"))),
            std::vector<std::string>{"tcp://100.64.0.7:7"});
  // With the tunnel filtered out and no route, the result is empty rather than an error.
  EXPECT_TRUE(GetLocalAddresses(7, fakeEnv(tunnel, std::nullopt)).empty());

  NetEnv broken = fakeEnv({}, ip("10.9.9.9"));
  // A failed enumeration still yields the route-probe address, because GetLocalAddresses never
  // fails.
  broken.interfaces = [] { return Result<InterfaceList>(fail(ErrorKind::kOther, "boom")); };
  EXPECT_EQ(GetLocalAddresses(7, broken), std::vector<std::string>{"tcp://10.9.9.9:7"});
}

TEST(Interfaces, ListingMarksEveryAddress) {
  auto plain = iface("eth0", {addr("192.168.1.5")}, /*multicast=*/false);
  InterfaceList all = {iface("vEthernet (WSL)", {addr("172.20.0.1", "255.255.240.0")}),
                       iface("wlan0", {addr("169.254.3.3", "255.255.0.0")}), plain};
  EXPECT_EQ(
      interfaceListingLines(all),
      (std::vector<std::string>{"  [局域网] 网络接口列表:",
                                "    ✗ 虚拟网卡,已过滤 172.20.0.1 (vEthernet (WSL)) /20 [组播]",
                                "    ✗ 虚拟IP,已过滤 169.254.3.3 (wlan0) /16 [组播]",
                                "    ✓ 192.168.1.5 (eth0) /24 "}));
  // A failed enumeration produces a single line carrying the error message.
  EXPECT_EQ(interfaceListingLines(fail(ErrorKind::kOther, "no access")),
            std::vector<std::string>{"  [局域网] 获取网络接口列表失败: no access"});
  EXPECT_EQ(prefixLength(ip("255.255.255.255")), 32);
  EXPECT_EQ(prefixLength(ip("0.0.0.0")), 0);
  EXPECT_EQ(prefixLength(ip("255.0.255.0")), 0);
}

TEST(Interfaces, AddrPriorityRanks) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"tcp://10.0.0.5:23000", "10.0.0.5", -1},
      {"tcp://192.168.1.1:1", nullptr, 0},
      {"10.1.1.1:1", nullptr, 1},
      {"tcp://172.16.0.1:1", nullptr, 2},
      {"tcp://8.8.8.8:1", "10.0.0.5", 2},
      {"tcp://10.0.0.50:1", "10.0.0.5", 1}};
  for (auto [a, route, want] : cases) {
    EXPECT_EQ(addrPriority(a, route ? std::optional<Ipv4>(ip(route)) : std::nullopt), want) << a;
  }
}

TEST(Interfaces, RealEnumerationAndProbeDoNotFail) {
  // Reads only; sends nothing.
  auto all = enumerateInterfaces();
  // Fails only if getifaddrs fails on the host running the test.
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_FALSE(all->empty());
}

}  // namespace
}  // namespace zl::discovery
