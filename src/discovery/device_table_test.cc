// The device table, message building and the HTTP handlers, on a service that is not started
// (no sockets), with a made-up network and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "discovery/local_discovery.h"

namespace zl::discovery {
namespace {

// A 32-byte ID with every byte set to seed, so different seeds give different IDs and
// fingerprints.
state::DeviceID idOf(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return state::DeviceID(b);
}

struct Fixture {
  TimePoint now = TimePoint{} + 1000s;
  std::mutex mu;
  std::vector<std::string> lines;
  LocalDiscovery svc;

  // The defaults (no code, port 0) give a receiver whose messages carry only identity fields.
  explicit Fixture(std::string code = "", int port = 0)
      : svc(idOf(1), port, std::move(code),
            NetEnv{
                .interfaces =
                    [] {
                      return Result<InterfaceList>(InterfaceList{Interface{
                          .index = 2,
                          .name = "eth0",
                          .up = true,
                          .multicast = true,
                          .addrs = {{*parseIpv4("192.168.1.20"), *parseIpv4("255.255.255.0")}}}});
                    },
                .routeProbe = [] { return parseIpv4("192.168.1.20"); },
                .isMobile = [] { return false; }},
            [this] { return now; }) {
    // Log lines may arrive from service threads, so they are collected under mu.
    svc.SetLogCallback([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Port 0 and no addresses, so the recorded address falls back to the source IP and the discovery
// port.
MulticastMessage peer(std::string fp, std::string code = "") {
  return MulticastMessage{
      .Alias = "peer-" + fp, .Fingerprint = std::move(fp), .LocalCode = std::move(code)};
}

// A sender with a code includes port, addresses and totals in its message. A receiver without a
// code sends only identity fields, and an empty alias falls back to the default.
TEST(DeviceTable, BuildsTheOwnMessageForSenderAndAliasOnlyReceiver) {
  Fixture sender("123456", 23000);
  sender.svc.SetAlias("laptop");
  sender.svc.SetFileInfo(3, 1048576);
  auto m = sender.svc.BuildMulticastMessage(true);
  EXPECT_EQ(EncodeMulticastMessage(m),
            R"({"alias":"laptop","version":"1.0","deviceModel":"linux","deviceType":"desktop",)"
            R"("fingerprint":")" +
                sender.svc.Fingerprint() +
                R"(","port":23000,"protocol":"https","announce":true,"localCode":"123456",)"
                R"("addresses":["tcp://192.168.1.20:23000"],"totalFiles":3,"totalSize":1048576})");

  Fixture receiver;
  receiver.svc.SetAlias("desk");
  EXPECT_EQ(EncodeMulticastMessage(receiver.svc.BuildMulticastMessage(false)),
            R"({"alias":"desk","version":"1.0","deviceModel":"linux","deviceType":"desktop",)"
            R"("fingerprint":")" +
                receiver.svc.Fingerprint() + R"(","protocol":"https"})");
  receiver.svc.SetAlias("");
  EXPECT_EQ(receiver.svc.BuildMulticastMessage(false).Alias, "ZephLark");
}

// A repeat of a known fingerprint and the node's own fingerprint both return false, so the found
// callback fires only once.
TEST(DeviceTable, RecordsDevicesAndReportsOnlyNewOnes) {
  Fixture f;
  std::vector<std::string> found;
  f.svc.SetDeviceFoundCallback(
      [&found](const DiscoveredDevice& d) { found.push_back(d.Fingerprint); });

  EXPECT_TRUE(
      f.svc.processDiscoveredMessage(peer("A", "111111"), "192.168.1.9", std::nullopt, nullptr));
  EXPECT_FALSE(
      f.svc.processDiscoveredMessage(peer("A", "111111"), "192.168.1.9", std::nullopt, nullptr));
  EXPECT_FALSE(f.svc.processDiscoveredMessage(peer(f.svc.Fingerprint()), "192.168.1.1",
                                              std::nullopt, nullptr));
  EXPECT_EQ(found, std::vector<std::string>{"A"});

  auto a = f.svc.GetDevice("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addresses, std::vector<std::string>{"tcp://192.168.1.9:23317"});
  auto withPort = peer("B");
  withPort.Port = 23000;
  f.svc.processDiscoveredMessage(withPort, "10.0.0.2", std::nullopt, nullptr);
  EXPECT_EQ(f.svc.GetDevice("B")->Addresses, std::vector<std::string>{"tcp://10.0.0.2:23000"});

  // A new callback hears of both known devices at once.
  int reported = 0;
  // Setting a found callback immediately replays every device already in the table, here A and B.
  f.svc.SetDeviceFoundCallback([&reported](const DiscoveredDevice&) { ++reported; });
  EXPECT_EQ(reported, 2);
}

// The second sighting has no UDP address, so RemoteAddr is carried over from the first. The newer
// LastSeen shows the record was replaced rather than edited.
TEST(DeviceTable, KeepsTheUdpPathWhenADeviceIsNextHeardOverHttp) {
  Fixture f;
  const UdpAddr udp{*parseIpv4("192.168.1.9"), 23317};
  f.svc.processDiscoveredMessage(peer("A"), "192.168.1.9", udp, nullptr);
  auto first = f.svc.GetDevice("A");
  f.now += 1s;
  f.svc.processDiscoveredMessage(peer("A"), "192.168.1.9", std::nullopt, nullptr);
  auto second = f.svc.GetDevice("A");
  ASSERT_TRUE(second && second->RemoteAddr);
  EXPECT_EQ(*second->RemoteAddr, udp);
  EXPECT_GT(second->LastSeen, first->LastSeen);  // a new record; the old snapshot is unchanged
}

// Timeline: A at 1000 s, B with 222222 at 1001 s, B with 333333 at 1003.5 s. A is then 3.5 s old,
// past the 3 s timeout.
TEST(DeviceTable, ExpiresSilentDevicesAndTheirCodes) {
  Fixture f;
  f.svc.processDiscoveredMessage(peer("A", "111111"), "10.0.0.2", std::nullopt, nullptr);
  f.now += 1s;
  // B moves from code 222222 to 333333; the old code must not linger.
  f.svc.processDiscoveredMessage(peer("B", "222222"), "10.0.0.3", std::nullopt, nullptr);
  f.now += 2500ms;
  f.svc.processDiscoveredMessage(peer("B", "333333"), "10.0.0.3", std::nullopt, nullptr);
  EXPECT_FALSE(f.svc.GetDevice("A"));  // 3.5 s old: hidden before cleanup runs
  EXPECT_EQ(f.svc.GetDiscoveredDevices().size(), 2u);

  // Cleanup drops A. The 222222 entry points to B's 1001 s record, only 2.5 s old, so it stays.
  f.svc.cleanupExpiredDevices();  // no lost callback: no log lines
  EXPECT_EQ(f.svc.GetDiscoveredDevices().size(), 1u);
  EXPECT_TRUE(f.logs().empty());

  // The search answers from the table without sending anything, and only for live codes.
  auto done = Context::WithCancel(Context::Background());
  // With a cancelled context the search cannot wait or send, so it succeeds only from the table
  // and otherwise returns the context error.
  done->cancel();
  EXPECT_TRUE(f.svc.FindDeviceByCode(done, "222222"));
  f.now += 1s;
  // At 1004.5 s the 222222 record is 3.5 s old and removed; 333333 is 1 s old.
  f.svc.cleanupExpiredDevices();  // the 222222 entry is now 3.5 s old
  EXPECT_TRUE(f.svc.FindDeviceByCode(done, "333333"));
  auto gone = f.svc.FindDeviceByCode(done, "222222");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "context canceled");
  f.lines.clear();
  std::vector<std::string> lost;
  f.svc.SetDeviceLostCallback(
      [&lost](const DiscoveredDevice& d) { lost.push_back(d.Fingerprint); });
  // At 1007.5 s B is 4 s old, so it is removed and reported once through the callback and the log.
  f.now += 3s;
  f.svc.cleanupExpiredDevices();
  EXPECT_EQ(lost, std::vector<std::string>{"B"});
  EXPECT_EQ(f.logs(), std::vector<std::string>{"  [局域网] 设备离线: peer-B (B)"});
}

// The method is checked before the body. Invalid JSON and the node's own fingerprint record
// nothing. Any other valid message is recorded, even "{}" under an empty fingerprint, and answered
// with the node's own message. The peer's TCP port is ignored in favour of the default discovery
// port.
TEST(HttpHandlers, RegisterAnswersAndRecords) {
  Fixture f;
  std::atomic<int> invites{0};
  auto get = f.svc.handleRegister("GET", "", "10.0.0.9:4000");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  EXPECT_EQ(get.contentType, "text/plain; charset=utf-8");
  auto bad = f.svc.handleRegister("POST", "not json", "10.0.0.9:4000");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");
  EXPECT_TRUE(f.svc.GetDiscoveredDevices().empty());

  auto own =
      f.svc.handleRegister("POST", EncodeMulticastMessage(peer(f.svc.Fingerprint())), "10.0.0.9:1");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "");
  EXPECT_TRUE(f.svc.GetDiscoveredDevices().empty());

  auto empty = f.svc.handleRegister("POST", "{}", "10.0.0.9:4000");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "application/json");
  EXPECT_EQ(*DecodeMulticastMessage(empty.body), f.svc.BuildMulticastMessage(false));
  auto rec = f.svc.GetDevice("");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Addresses, std::vector<std::string>{"tcp://10.0.0.9:23317"});

  // An invite without a callback is recorded, answered, and not logged as an invite.
  auto inv = peer("C", "444444");
  inv.Type = "invite";
  EXPECT_EQ(f.svc.handleRegister("POST", EncodeMulticastMessage(inv), "10.0.0.7:5").status, 200);
  EXPECT_TRUE(f.svc.GetDevice("C"));
  f.svc.SetInviteReceivedCallback([&invites](const MulticastMessage&) { ++invites; });
  f.svc.handleRegister("POST", EncodeMulticastMessage(inv), "10.0.0.7:5");
  EXPECT_EQ(invites, 1);
  auto logs = f.logs();
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), "  [局域网] 收到邀请(HTTP): peer-C (来自: 10.0.0.7)"),
      1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "  [局域网] 发现设备(HTTP): peer-C (配对码: 444444, 来自: 10.0.0.7)"),
            1);
}

// Stop without Start can be called twice. With no sockets there are no subnets, so the scan fails
// at once.
TEST(DeviceTable, StopWithoutStartAndScanWithoutSocketsAreHarmless) {
  Fixture f;
  f.svc.Stop();
  f.svc.Stop();
  auto r = f.svc.httpScanForDevice(Context::Background(), "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no subnets to scan");
}

}  // namespace
}  // namespace zl::discovery
