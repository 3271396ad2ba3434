// LAN discovery between real services in network namespaces: hosts on bridged segments, real
// multicast, the real HTTP endpoint and scan. Nothing here touches the machine's interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "discovery/http_client.h"
#include "discovery/local_discovery.h"
#include "discovery/testing/lab.h"
#include "tests/support/netlab.h"

namespace zl::discovery {
namespace {

using namespace testing;  // NOLINT: the lab helpers
using zl::testing::NetLab;
using zl::testing::ScopedNetns;

// s is on segment a, u on b, and r on both, so r binds two sockets and is the only host that hears
// both others.
TEST(DiscoveryLab, AnnouncementsAreHeardBothWaysAndOnTheRightInterface) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Segment("b");
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  lab.Host("r", {{"a", "10.77.1.3/24"}, {"b", "10.77.2.3/24"}});
  lab.Host("u", {{"b", "10.77.2.4/24"}});

  // s runs as a sender with code 123456 and port 23000, so its announcements carry addresses and
  // file totals; u and r have no code.
  auto s = startNode(lab, "s", 1, 23000, "123456", /*sender=*/true, "laptop");
  s->svc->SetFileInfo(3, 1048576);
  auto u = startNode(lab, "u", 3, 0, "", false, "phone");
  auto r = startNode(lab, "r", 2, 0, "", false);
  EXPECT_TRUE(r->log.has("  [局域网] 已绑定 2 个网络接口")) << r->log.dump();
  EXPECT_EQ(r->svc->SocketIPs(), (std::vector<Ipv4>{ip("10.77.1.3"), ip("10.77.2.3")}));
  EXPECT_TRUE(r->log.has("  [局域网] HTTP 发现服务启动 :23317"));

  // A second Start binds nothing more.
  EXPECT_TRUE(r->svc->Start());
  EXPECT_EQ(r->svc->SocketIPs().size(), 2u);

  const auto sFp = s->svc->Fingerprint();
  const auto rFp = r->svc->Fingerprint();
  const auto uFp = u->svc->Fingerprint();
  // Polls for up to 1 s until r knows s and u and s knows r.
  ASSERT_TRUE(eventually(1s, [&] {
    return r->svc->GetDevice(sFp) && s->svc->GetDevice(rFp) && r->svc->GetDevice(uFp);
  })) << r->log.dump();

  auto seen = *r->svc->GetDevice(sFp);
  EXPECT_EQ(seen.Alias, "laptop");
  EXPECT_EQ(seen.LocalCode, "123456");
  EXPECT_EQ(seen.Addresses, std::vector<std::string>{"tcp://10.77.1.2:23000"});
  EXPECT_EQ(seen.TotalFiles, 3);
  EXPECT_EQ(seen.TotalSize, 1048576);
  // r was started without an alias, so s sees the default.
  EXPECT_EQ(s->svc->GetDevice(rFp)->Alias, "ZephLark");
  // The phone's announcements arrive only through the socket of segment b.
  ASSERT_TRUE(eventually(1s, [&] {
    auto d = r->svc->GetDevice(uFp);
    return d && d->RemoteSocket != nullptr;
  }));
  EXPECT_EQ(r->svc->GetDevice(uFp)->RemoteSocket->localIP, ip("10.77.2.3"));
  ASSERT_TRUE(eventually(1s, [&] {
    auto d = r->svc->GetDevice(sFp);
    return d && d->RemoteSocket != nullptr;
  }));
  EXPECT_EQ(r->svc->GetDevice(sFp)->RemoteSocket->localIP, ip("10.77.1.3"));
  EXPECT_FALSE(s->svc->GetDevice(uFp));  // different segment

  // A search on r finds the sender by multicast (or from the table) at once.
  {
    // The search runs with this thread inside r's namespace.
    ScopedNetns in(lab.Ns("r"));
    auto t0 = Clock::now();
    auto bg = Context::Background();  // a parent that goes away cancels its children
    auto found = r->svc->FindDeviceByCode(Context::WithTimeout(bg, 5s), "123456");
    ASSERT_TRUE(found) << found.error().message();
    // Under 1 s shows the answer came from the table or the first multicast round.
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(found->Fingerprint, sFp);
  }

  // The sender goes quiet: the receiver drops it 3 to 4 s later and reports it once.
  std::atomic<int> lost{0};
  // Only the sender is counted; other expiries are ignored.
  r->svc->SetDeviceLostCallback([&lost, sFp](const DiscoveredDevice& d) {
    if (d.Fingerprint == sFp) ++lost;
  });
  s->svc->Stop();
  const auto stopped = Clock::now();
  // The sender's last announcement is at most 200 ms before Stop. Expiry needs an age over 3 s and
  // is noticed on the next 1 s cleanup, so the drop lands about 2.8 to 4 s after Stop; 4.5 s
  // leaves margin.
  ASSERT_TRUE(eventually(6s, [&] { return lost.load() == 1; }));
  const auto gone = Clock::now() - stopped;
  EXPECT_GE(gone, 2800ms);
  EXPECT_LE(gone, 4500ms);
  EXPECT_TRUE(r->log.has("  [局域网] 设备离线: laptop (" + sFp + ")"));
}

// t announces a different code, so the search must pick s. r has its own code 777777 and is not a
// sender.
TEST(DiscoveryLab, SearchFindsASenderThatAnnouncesItsCode) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  lab.Host("t", {{"a", "10.77.1.4/24"}});
  auto s = startNode(lab, "s", 1, 23000, "482913", true);
  auto t = startNode(lab, "t", 3, 0, "111111", false);
  ScopedNetns in(lab.Ns("r"));
  auto r = std::make_unique<Node>();
  // Built inside r's namespace so its sockets and HTTP endpoint bind there.
  r->svc = std::make_unique<LocalDiscovery>(idOf(2), 0, "777777");
  r->svc->SetLogCallback(r->log.fn());
  ASSERT_TRUE(r->svc->Start());
  auto t0 = Clock::now();
  auto found = r->svc->FindDeviceByCode(Context::Background(), "482913");
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(found) << r->log.dump();
  EXPECT_LT(took, 1s) << r->log.dump();
  EXPECT_EQ(found->Addresses, std::vector<std::string>{"tcp://10.77.1.2:23000"});
  // Which line appears depends on whether s was already in r's table when the search began.
  EXPECT_TRUE(r->log.has("  [局域网] 通过组播找到设备! (") ||
              r->log.has("  [局域网] 在缓存中找到设备"))
      << r->log.dump();
}

TEST(DiscoveryLab, HttpScanFindsTheSenderWhenMulticastIsDropped) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  ASSERT_EQ(
      lab.ExecSwitch("nft add table bridge zl && "
                     "nft add chain bridge zl mc '{ type filter hook forward priority 0; }' && "
                     "nft add rule bridge zl mc ip daddr 224.0.0.0/4 drop"),
      0);
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  auto s = startNode(lab, "s", 1, 23000, "482913", true);
  ScopedNetns in(lab.Ns("r"));
  auto r = std::make_unique<Node>();
  r->svc = std::make_unique<LocalDiscovery>(idOf(2), 0, "777777");
  r->svc->SetLogCallback(r->log.fn());
  ASSERT_TRUE(r->svc->Start());
  auto found = r->svc->FindDeviceByCode(Context::Background(), "482913");
  ASSERT_TRUE(found) << r->log.dump();
  EXPECT_EQ(found->Addresses, std::vector<std::string>{"tcp://10.77.1.2:23000"});
  EXPECT_EQ(found->Fingerprint, s->svc->Fingerprint());
  EXPECT_TRUE(r->log.has("  [局域网] 组播未发现，尝试HTTP扫描...")) << r->log.dump();
  // r's /24 yields one subnet of 254 hosts.
  EXPECT_TRUE(r->log.has("  [局域网] HTTP扫描子网: [10.77.1] (每子网254个IP, 超时500ms)"));
  EXPECT_TRUE(r->log.has("  [局域网] 通过HTTP扫描找到设备! ("));
  // The scan runs alongside a 2 s multicast search round.
  EXPECT_TRUE(r->log.has("  [局域网] 搜索中... (2秒, "));
  // Because multicast is blocked, s never heard r's announcements.
  EXPECT_FALSE(s->svc->GetDevice(r->svc->Fingerprint()));  // nothing crossed by multicast
}

// Two coded senders are live, neither with the requested code; r has no code.
TEST(DiscoveryLab, SearchWithoutAMatchExplainsWhyAfterTenSeconds) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  lab.Host("t", {{"a", "10.77.1.4/24"}});
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  auto s = startNode(lab, "s", 1, 23000, "111111", true);
  auto t = startNode(lab, "t", 3, 23000, "222222", true);
  ScopedNetns in(lab.Ns("r"));
  auto r = std::make_unique<Node>();
  r->svc = std::make_unique<LocalDiscovery>(idOf(2), 0, "");
  r->svc->SetLogCallback(r->log.fn());
  ASSERT_TRUE(r->svc->Start());
  const auto t0 = Clock::now();
  auto found = r->svc->FindDeviceByCode(Context::Background(), "999999");
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "device with code 999999 not found");
  EXPECT_GE(took, 10s);
  // Failure comes only after about 10 s of searching, well before 12 s.
  EXPECT_LT(took, 12s);
  const auto lines = r->log.lines();
  auto at = std::find(lines.begin(), lines.end(), "  [局域网] 超时，未找到配对码 999999 的设备");
  ASSERT_NE(at, lines.end()) << r->log.dump();
  // The timeout line is followed by exactly the two diagnostic lines, which count the two devices
  // seen.
  ASSERT_EQ(lines.end() - at, 3);
  EXPECT_EQ(at[1], "  [局域网] 诊断: 发现了 2 个设备，但没有匹配配对码 999999 的");
  EXPECT_EQ(at[2], "  [局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期");

  // Cancelled during the multicast phase: the context's error after its own line.
  auto bg = Context::Background();
  // 700 ms ends inside the multicast round, so the error is the context's own, not "not found".
  auto ctx = Context::WithTimeout(bg, 700ms);
  auto cut = r->svc->FindDeviceByCode(ctx, "999999");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r->log.has("  [局域网] 搜索被取消"));
}

// A plain socket that counts the group datagrams a host sends.
class GroupListener {
 public:
  GroupListener() {
    auto s = listenUDPReuseAddr(0, kDiscoveryPort);
    EXPECT_TRUE(s);
    fd_ = std::move(*s);
    EXPECT_TRUE(joinGroup(fd_.get(), 0, 0));
  }
  int countFrom(Ipv4 from, Duration window) {
    int n = 0;
    std::vector<std::uint8_t> buf(65536);
    auto end = Deadline::after(window);
    // The loop ends when a receive fails, which happens at the deadline.
    while (auto d = receiveDatagram(fd_.get(), buf, end)) {
      auto m =
          DecodeMulticastMessage(std::string_view(reinterpret_cast<char*>(buf.data()), d->size));
      if (d->from.ip == from && m && m->Announce) ++n;
    }
    return n;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

TEST(DiscoveryLab, NetworkChangeRebindsAndAnnouncesThreeTimes) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  lab.Host("w", {{"a", "10.77.1.9/24"}});
  // With a code and no sender mode, r announces three times at start and then only every 30 s.
  auto r = startNode(lab, "r", 2, 0, "555555", false);
  EXPECT_EQ(r->svc->LastIP(), ip("10.77.1.3"));
  ScopedNetns in(lab.Ns("w"));
  GroupListener watch;
  // Lets r's startup burst of three, 100 ms apart, finish first.
  std::this_thread::sleep_for(400ms);
  // The address and default route change inside r's namespace; the 3 s network check should notice
  // within 4 s.
  ASSERT_EQ(lab.Exec("r",
                     "ip addr del 10.77.1.3/24 dev eth0 && ip addr add 10.77.1.13/24 dev eth0 "
                     "&& ip route replace default dev eth0"),
            0);
  ASSERT_TRUE(r->log.waitFor("  [局域网] 检测到网络变化: 10.77.1.3 → 10.77.1.13", 4s))
      << r->log.dump();
  // Exactly three from the new IP within 1.5 s: the rebind burst, with no regular announcement
  // due.
  EXPECT_EQ(watch.countFrom(ip("10.77.1.13"), 1500ms), 3);
  EXPECT_TRUE(r->log.has("  [局域网] 网络已切换 (新IP: 10.77.1.13), 重新绑定 1 个 socket"));
  EXPECT_EQ(r->svc->LastIP(), ip("10.77.1.13"));
  EXPECT_EQ(r->svc->SocketIPs(), std::vector<Ipv4>{ip("10.77.1.13")});
}

// Each bad datagram goes both to the group and to r directly: non-JSON, deep nesting, a wrong
// field type, invalid UTF-8, a misshapen address list, r's own fingerprint, and an empty payload.
TEST(DiscoveryLab, HostileInputChangesNothing) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  lab.Host("x", {{"a", "10.77.1.66/24"}});
  auto r = startNode(lab, "r", 2, 0, "", false);
  ScopedNetns in(lab.Ns("x"));
  auto sock = listenUDPReuseAddr(0, 0);
  ASSERT_TRUE(sock);
  const std::string own =
      EncodeMulticastMessage(MulticastMessage{.Alias = "me", .Fingerprint = r->svc->Fingerprint()});
  const std::string bad[] = {"not json",
                             std::string(65000, '{'),
                             R"({"alias":1,"fingerprint":"F"})",
                             "{\"alias\":\"\xff\",\"fingerprint\":\"F\"}",
                             R"({"fingerprint":"F","addresses":{"a":1}})",
                             own,
                             ""};
  for (const auto& b : bad) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    for (Ipv4 to : {kMulticastGroup, ip("10.77.1.3")}) {
      EXPECT_TRUE(sendDatagram(sock->get(), UdpAddr{to, kDiscoveryPort}, bytes));
    }
  }
  // HTTP: a body over the limit, invalid UTF-8, the wrong method, an unknown path.
  const std::string huge = "{\"alias\":\"" + std::string(200 * 1024, 'a') + "\"}";
  auto big = httpRequest(ip("10.77.1.3"), kDiscoveryPort, "POST", kRegisterPath, huge,
                         Deadline::after(3s));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 413);
  auto utf = httpRequest(ip("10.77.1.3"), kDiscoveryPort, "POST", kRegisterPath,
                         "{\"alias\":\"\xc3\x28\"}", Deadline::after(3s));
  ASSERT_TRUE(utf);
  EXPECT_EQ(utf->status, 400);
  EXPECT_EQ(utf->body, "invalid JSON\n");
  auto get =
      httpRequest(ip("10.77.1.3"), kDiscoveryPort, "GET", kRegisterPath, "", Deadline::after(3s));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "method not allowed\n");
  auto other =
      httpRequest(ip("10.77.1.3"), kDiscoveryPort, "GET", "/nope", "", Deadline::after(3s));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The info path answers a bodyless POST with r's own message.
  auto info =
      httpRequest(ip("10.77.1.3"), kDiscoveryPort, "POST", kInfoPath, "", Deadline::after(3s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(*DecodeMulticastMessage(info->body), r->svc->BuildMulticastMessage(false));

  // Gives the receive loop time to process the datagrams before checking that nothing was
  // recorded.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(r->svc->GetDiscoveredDevices().empty());
  EXPECT_FALSE(r->log.has("发现设备")) << r->log.dump();
}

// Both services share UDP through address reuse. The second cannot bind the HTTP port and keeps
// working over UDP alone.
TEST(DiscoveryLab, StopIsPromptWithAnIdleConnectionAndTheHttpPortTaken) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  auto first = startNode(lab, "r", 2, 0, "", false);
  // A second service on the same host shares UDP but cannot have the HTTP port.
  auto second = startNode(lab, "r", 4, 0, "", false);
  EXPECT_TRUE(second->log.has("  [局域网] HTTP 发现服务绑定失败: ")) << second->log.dump();
  EXPECT_TRUE(second->log.has("(仍通过 UDP 工作)"));
  EXPECT_FALSE(second->svc->HttpServing());
  EXPECT_TRUE(eventually(2s, [&] {
    return first->svc->GetDevice(second->svc->Fingerprint()) &&
           second->svc->GetDevice(first->svc->Fingerprint());
  }));

  ScopedNetns in(lab.Ns("r"));
  UniqueFd idle(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDiscoveryPort);
  sa.sin_addr.s_addr = htonl(ip("10.77.1.3"));
  // An idle TCP connection to the HTTP port must not hold up Stop.
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  first->svc->Stop();
  EXPECT_LT(Clock::now() - t0, 3s);
  // A repeat Stop is harmless, and all sockets are gone.
  first->svc->Stop();
  EXPECT_TRUE(first->svc->SocketIPs().empty());
}

}  // namespace
}  // namespace zl::discovery

namespace zl::discovery {
namespace {

// A mobile environment makes r bind one wildcard socket joined to the group, and its messages
// report DeviceType mobile.
TEST(DiscoveryLab, AnnouncerWithoutHttpGetsAUdpReplyAndWildcardModeWorks) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  lab.Host("x", {{"a", "10.77.1.66/24"}});
  // r in the single-socket wildcard mode of mobile systems.
  auto r = std::make_unique<Node>();
  {
    ScopedNetns in(lab.Ns("r"));
    NetEnv env = NetEnv::System();
    env.isMobile = [] { return true; };
    r->svc = std::make_unique<LocalDiscovery>(idOf(2), 0, "", env);
    r->svc->SetLogCallback(r->log.fn());
    ASSERT_TRUE(r->svc->Start());
  }
  EXPECT_TRUE(r->log.has("  [局域网] linux 平台，使用 0.0.0.0 绑定以接收组播...")) << r->log.dump();
  EXPECT_TRUE(r->log.has("  [局域网] linux 已加入组播组 224.0.0.167 (1 个接口)"));
  EXPECT_TRUE(r->log.has("  [局域网] 已绑定 0.0.0.0:23317 (本机IP: 10.77.1.3)"));
  EXPECT_EQ(r->svc->BuildMulticastMessage(false).DeviceType, "mobile");

  // x announces from a plain socket on 23317 and has no HTTP endpoint: the answer comes by UDP.
  ScopedNetns in(lab.Ns("x"));
  // x announces from port 23317 and has no HTTP endpoint, so r's answer must arrive by UDP.
  auto sock = listenUDPReuseAddr(0, kDiscoveryPort);
  ASSERT_TRUE(sock);
  const std::string hello = EncodeMulticastMessage(
      MulticastMessage{.Alias = "bare", .Fingerprint = "XFP", .Announce = true});
  ASSERT_TRUE(
      sendDatagram(sock->get(), UdpAddr{kMulticastGroup, kDiscoveryPort},
                   std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  std::vector<std::uint8_t> buf(65536);
  std::optional<MulticastMessage> reply;
  auto until = Deadline::after(1500ms);
  while (auto d = receiveDatagram(sock->get(), buf, until)) {
    auto m = DecodeMulticastMessage(std::string_view(reinterpret_cast<char*>(buf.data()), d->size));
    // r's own announcements carry Announce true and are skipped; the reply has it false.
    if (m && d->from.ip == ip("10.77.1.3") && !m->Announce) {
      reply = *m;
      break;
    }
  }
  ASSERT_TRUE(reply) << r->log.dump();
  EXPECT_EQ(reply->Fingerprint, r->svc->Fingerprint());
  EXPECT_TRUE(r->log.has("  [局域网] 发现设备: bare (配对码: , 来自: 10.77.1.66)"));
  auto rec = r->svc->GetDevice("XFP");
  ASSERT_TRUE(rec);
  // The record keeps x's UDP source, port 23317, as the path for later invites.
  EXPECT_EQ(rec->RemoteAddr, (UdpAddr{ip("10.77.1.66"), kDiscoveryPort}));
}

TEST(DiscoveryLab, StopDuringStartWaitsForItAndLeavesNoHttpEndpointBehind) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  ScopedNetns in(lab.Ns("r"));
  // Interfaces that take a while to list keep Start busy while Stop comes in.
  NetEnv env = NetEnv::System();
  std::atomic<bool> listing{false};
  // Listing interfaces takes 200 ms and raises a flag first, so Stop arrives while Start is still
  // busy.
  env.interfaces = [real = env.interfaces, &listing] {
    listing = true;
    std::this_thread::sleep_for(200ms);
    return real();
  };
  LogSink log;
  LocalDiscovery svc(idOf(2), 0, "", env);
  svc.SetLogCallback(log.fn());
  Result<void> started;
  std::jthread starter([&svc, &started] { started = svc.Start(); });
  ASSERT_TRUE(eventually(2s, [&] { return listing.load(); }));
  svc.Stop();
  starter.join();
  // Start still returns success, but afterwards nothing remains: no HTTP, no sockets.
  EXPECT_TRUE(started) << log.dump();
  EXPECT_FALSE(svc.HttpServing());
  EXPECT_TRUE(svc.SocketIPs().empty());
  // Binding TCP 23317 here succeeds only if the service's listener has closed.
  EXPECT_TRUE(listenTCPReuseAddr(kDiscoveryPort)) << "the HTTP endpoint outlived Stop";
  const auto lines = log.lines().size();
  std::this_thread::sleep_for(400ms);
  // No new log lines for 400 ms means no background task kept running.
  EXPECT_EQ(log.lines().size(), lines) << log.dump();

  // Stopped before it started: it never starts.
  LocalDiscovery never(idOf(3), 0, "");
  // Stop before Start makes Start fail as canceled and bind nothing.
  never.Stop();
  auto late = never.Start();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::kCanceled));
  EXPECT_TRUE(never.SocketIPs().empty());
  EXPECT_FALSE(never.HttpServing());
}

TEST(DiscoveryLab, StartFailsWhenThePortIsHeldWithoutAddressReuse) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  ScopedNetns in(lab.Ns("r"));
  // Bound without address reuse, this socket makes the service's bind fail on every interface, so
  // Start fails and the log names the interface.
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDiscoveryPort);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  LogSink log;
  LocalDiscovery svc(idOf(2), 0, "");
  svc.SetLogCallback(log.fn());
  auto r = svc.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to bind any socket");
  EXPECT_TRUE(
      log.has("  [局域网] 绑定端口失败 eth0 (10.77.1.3): listen udp4 0.0.0.0:23317: "
              "address already in use"))
      << log.dump();
  svc.Stop();
}

}  // namespace
}  // namespace zl::discovery
