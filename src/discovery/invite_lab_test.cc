// Invites into a real receiver's discovery service in network namespaces. The inviting side is
// a plain socket on another host, so nothing but the invites themselves reaches the receiver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "discovery/http_client.h"
#include "discovery/invite.h"
#include "discovery/testing/invites.h"
#include "discovery/testing/lab.h"

namespace zl::discovery {
namespace {

using namespace testing;  // NOLINT: the lab helpers
using zl::testing::NetLab;
using zl::testing::ScopedNetns;

// The fingerprint is a parameter, so a test can send an invite carrying the receiver's own
// fingerprint.
MulticastMessage senderMessage(std::string fingerprint) {
  return MulticastMessage{.Alias = "alice",
                          .Version = "1.0",
                          .Fingerprint = std::move(fingerprint),
                          .Port = 23000,
                          .Protocol = "https",
                          .LocalCode = "482913",
                          .Addresses = {"tcp://10.77.1.66:23000"}};
}

// A socket of the inviting host, as a discovery service would hold it.
SocketRef inviterSocket() {
  // Binds the wildcard discovery port in the current namespace, so it must run after entering host
  // x's namespace. The socket's local IP is x's address.
  auto conn = listenUDPReuseAddr(0, kDiscoveryPort);
  EXPECT_TRUE(conn);
  return std::make_shared<SocketInfo>(std::move(*conn), Interface{.name = "eth0"},
                                      ip("10.77.1.66"));
}

struct InviteLab {
  NetLab lab;
  std::unique_ptr<Node> r;
  InviteInbox inbox;

  InviteLab() {
    lab.Segment("a");
    lab.Host("r", {{"a", "10.77.1.3/24"}});
    lab.Host("x", {{"a", "10.77.1.66/24"}});
    r = startNode(lab, "r", 2, 0, "", false, "bob-host");
    r->svc->SetInviteReceivedCallback(inbox.fn());
  }
};

TEST(InviteLab, UdpInviteIsThreeIdenticalDatagramsAndNeverEntersTheTable) {
  NEED_NETNS();
  InviteLab t;
  ScopedNetns in(t.lab.Ns("x"));
  auto sock = inviterSocket();
  LogSink log;
  const auto t0 = Clock::now();
  auto sent =
      SendInviteTo(UdpAddr{ip("10.77.1.3"), kDiscoveryPort}, sock, senderMessage("XFP"), log.fn());
  ASSERT_TRUE(sent) << sent.error().message();
  // Three sends with two 100 ms pauses take about 200 ms; the 190 ms bound leaves room for timer
  // slack.
  EXPECT_GE(Clock::now() - t0, 190ms);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"  [局域网] 已发送邀请到 10.77.1.3 (UDP, 共3次)"});

  // Waits up to 2 s for all three copies, and dumps r's log on failure.
  ASSERT_TRUE(t.inbox.waitCount(3, 2s)) << t.r->log.dump();
  auto got = t.inbox.all();
  auto want = senderMessage("XFP");
  want.Type = "invite";
  // Every copy must equal the sent message with Type set to "invite". Gaps between copies must be
  // 50–300 ms around the 100 ms pause.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, want) << i;
    if (i > 0) {
      const auto gap = got[i].first - got[i - 1].first;
      EXPECT_GE(gap, 50ms) << i;
      EXPECT_LE(gap, 300ms) << i;
    }
  }
  EXPECT_EQ(t.r->log.count("  [局域网] 收到邀请: alice (来自: 10.77.1.66)"), 3) << t.r->log.dump();
  // After a further wait, still exactly three invites arrived, and a UDP invite creates no device
  // record or discovery log line.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.inbox.size(), 3u);
  EXPECT_FALSE(t.r->svc->GetDevice("XFP"));
  EXPECT_TRUE(t.r->svc->GetDiscoveredDevices().empty());
  EXPECT_FALSE(t.r->log.has("发现设备"));

  // The same invite over HTTP is recorded like any registering device.
  ASSERT_TRUE(SendInviteHTTP(ip("10.77.1.3"), senderMessage("XFP"), log.fn()));
  EXPECT_TRUE(log.has("  [局域网] 已发送邀请到 10.77.1.3 (HTTP)"));
  ASSERT_TRUE(t.inbox.waitCount(4, 2s));
  EXPECT_EQ(t.inbox.all().back().second, want);
  EXPECT_TRUE(t.r->log.has("  [局域网] 收到邀请(HTTP): alice (来自: 10.77.1.66)"));
  EXPECT_TRUE(t.r->log.has("  [局域网] 发现设备(HTTP): alice (配对码: 482913, 来自: 10.77.1.66)"));
  auto rec = t.r->svc->GetDevice("XFP");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LocalCode, "482913");
  EXPECT_EQ(rec->RemoteIP, "10.77.1.66");
  EXPECT_FALSE(rec->RemoteAddr);
}

TEST(InviteLab, InviteCarryingTheReceiversOwnFingerprintIsDropped) {
  NEED_NETNS();
  InviteLab t;
  ScopedNetns in(t.lab.Ns("x"));
  auto sock = inviterSocket();
  // The receiver drops both kinds of invite carrying its own fingerprint, while both sends still
  // succeed on the inviting side.
  const auto own = senderMessage(t.r->svc->Fingerprint());
  LogSink log;
  ASSERT_TRUE(SendInviteTo(UdpAddr{ip("10.77.1.3"), kDiscoveryPort}, sock, own, log.fn()));
  ASSERT_TRUE(SendInviteHTTP(ip("10.77.1.3"), own, log.fn()));
  // 300 ms is longer than the UDP sequence takes, so a late delivery would still be counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.inbox.size(), 0u);
  EXPECT_FALSE(t.r->log.has("收到邀请")) << t.r->log.dump();
  EXPECT_TRUE(t.r->svc->GetDiscoveredDevices().empty());
}

TEST(InviteLab, HttpInviteToAClosedOrSilentEndpointFailsWithinFiveSeconds) {
  NEED_NETNS();
  NetLab lab;
  lab.Segment("a");
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  lab.Host("q", {{"a", "10.77.1.4/24"}});
  lab.Host("x", {{"a", "10.77.1.66/24"}});
  // q takes connections on the endpoint's port and never answers.
  UniqueFd silent;
  {
    // Scoped so the listener is created in q's namespace, and the thread is back out before it
    // enters x. silent keeps the socket listening for the whole test.
    ScopedNetns in(lab.Ns("q"));
    auto l = listenTCPReuseAddr(kDiscoveryPort);
    ASSERT_TRUE(l);
    silent = std::move(*l);
  }
  ScopedNetns in(lab.Ns("x"));
  LogSink log;
  struct Case {
    const char* host;
    Duration atLeast;
  };
  // Nothing listens on r, so that request fails early. q accepts but never answers, so that
  // request fails only at the 5 s deadline, between 4.5 s and 6 s.
  for (const Case c : {Case{"10.77.1.3", 0ms}, Case{"10.77.1.4", 4500ms}}) {
    const auto t0 = Clock::now();
    auto sent = SendInviteHTTP(ip(c.host), senderMessage("XFP"), log.fn());
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(sent) << c.host;
    EXPECT_EQ(sent.error().message().rfind("HTTP invite failed: ", 0), 0u)
        << sent.error().message();
    EXPECT_GE(took, c.atLeast) << c.host;
    EXPECT_LT(took, 6s) << c.host;
  }
  // Failed invites log nothing.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zl::discovery
