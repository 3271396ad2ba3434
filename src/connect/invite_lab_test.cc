// SendInvite from a real sender-side listener to a real receiver's discovery service, both in
// network namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "connect/unified_listener.h"
#include "discovery/testing/invites.h"
#include "discovery/testing/lab.h"

namespace zl::connect {
namespace {

using namespace discovery::testing;  // NOLINT: the lab helpers
using zl::testing::NetLab;
using zl::testing::ScopedNetns;

struct Sender {
  LogSink log;
  std::unique_ptr<UnifiedListener> listener;
};

// A sender's listener in `host` with its discovery service started.
std::unique_ptr<Sender> startSender(const NetLab& lab, const std::string& host) {
  ScopedNetns in(lab.Ns(host));
  auto s = std::make_unique<Sender>();
  auto cert = state::GenerateCertificate();
  EXPECT_TRUE(cert);
  auto l = UnifiedListener::New(ListenerSettings{.cert = *cert, .onLog = s->log.fn(), .port = 0});
  EXPECT_TRUE(l) << l.error().message();
  s->listener = std::move(*l);
  auto started = s->listener->StartLocalDiscovery();
  EXPECT_TRUE(started) << started.error().message();
  return s;
}

// The receiving end of an invite: a discovery service without a code, named after its host.
struct ReceiverLab {
  NetLab lab;
  std::unique_ptr<Node> r;
  InviteInbox inbox;
  std::unique_ptr<Sender> s;

  ReceiverLab() {
    lab.Segment("a");
    lab.Host("s", {{"a", "10.77.1.2/24"}});
    lab.Host("r", {{"a", "10.77.1.3/24"}});
  }
  void start() {
    r = startNode(lab, "r", 2, 0, "", false, "bob-host");
    r->svc->SetInviteReceivedCallback(inbox.fn());
    s = startSender(lab, "s");
  }
  // SendInvite builds the own message and dials from the calling thread, so it runs inside the
  // sender's namespace like the rest of the sender.
  Result<void> invite(const discovery::DiscoveredDevice& d, std::stop_token stop = {}) {
    ScopedNetns in(lab.Ns("s"));
    return s->listener->SendInvite(d, std::move(stop));
  }
  std::optional<discovery::DiscoveredDevice> listed() {
    std::optional<discovery::DiscoveredDevice> d;
    eventually(3s, [&] { return (d = s->listener->GetDevice(r->svc->Fingerprint())).has_value(); });
    return d;
  }
};

TEST(InviteLab, SendInviteReachesAListedReceiverByUdpThreeTimes) {
  NEED_NETNS();
  ReceiverLab t;
  t.start();
  // Callbacks registered on a running listener reach its discovery service.
  std::mutex mu;
  std::vector<std::string> found;
  std::atomic<int> lost{0};
  t.s->listener->SetDeviceFoundCallback([&](const discovery::DiscoveredDevice& d) {
    std::lock_guard lock(mu);
    found.push_back(d.Alias);
  });
  t.s->listener->SetDeviceLostCallback([&](const discovery::DiscoveredDevice&) { ++lost; });
  auto dev = t.listed();
  ASSERT_TRUE(dev) << t.s->log.dump();
  ASSERT_TRUE(eventually(1s, [&] {
    std::lock_guard lock(mu);
    return std::count(found.begin(), found.end(), "bob-host") == 1;
  }));

  // Time from the call to the receiver's callback, over ten invites.
  std::vector<double> latencyMs;
  for (std::size_t run = 0; run < 10; ++run) {
    dev = t.s->listener->GetDevice(t.r->svc->Fingerprint());
    ASSERT_TRUE(dev);
    const auto t0 = Clock::now();
    auto sent = t.invite(*dev);
    ASSERT_TRUE(sent) << sent.error().message() << "\n" << t.s->log.dump();
    ASSERT_TRUE(t.inbox.waitCount(3 * run + 1, 2s));
    latencyMs.push_back(
        std::chrono::duration<double, std::milli>(t.inbox.all()[3 * run].first - t0).count());
    ASSERT_TRUE(t.inbox.waitCount(3 * run + 3, 2s));
  }
  std::sort(latencyMs.begin(), latencyMs.end());
  std::cout << "SendInvite to receiver callback: median " << (latencyMs[4] + latencyMs[5]) / 2
            << " ms, min " << latencyMs.front() << " ms, max " << latencyMs.back()
            << " ms (10 runs, 500 ms freshness wait included)\n";

  const auto invite = t.inbox.all().front().second;
  EXPECT_EQ(invite.Type, "invite");
  EXPECT_EQ(invite.LocalCode, t.s->listener->Code());
  EXPECT_EQ(invite.Fingerprint, t.s->listener->DeviceID().String());
  ASSERT_FALSE(invite.Addresses.empty());
  EXPECT_EQ(invite.Addresses.front(), Sprintf("tcp://10.77.1.2:%d", t.s->listener->Port()));
  EXPECT_EQ(t.s->log.count("  [局域网] 已发送邀请到 10.77.1.3 (UDP, 共3次)"), 10);

  t.r->svc->Stop();
  EXPECT_TRUE(eventually(6s, [&] { return lost.load() == 1; }));
}

TEST(InviteLab, SendInviteToADeviceSilentForHalfASecondFails) {
  NEED_NETNS();
  ReceiverLab t;
  t.start();
  auto dev = t.listed();
  ASSERT_TRUE(dev);

  // Cancelled while it waits for the device to be heard again.
  std::stop_source cancel;
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
  });
  auto t0 = Clock::now();
  auto cut = t.invite(*dev, cancel.get_token());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::kCanceled);
  EXPECT_LT(Clock::now() - t0, 400ms);

  t.r->svc->Stop();
  std::this_thread::sleep_for(100ms);  // the last announcement in flight is in
  dev = t.s->listener->GetDevice(t.r->svc->Fingerprint());
  ASSERT_TRUE(dev);
  t0 = Clock::now();
  auto sent = t.invite(*dev);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "device not found: " + t.r->svc->Fingerprint());
  EXPECT_GE(Clock::now() - t0, 500ms);
  EXPECT_EQ(t.inbox.size(), 0u);

  // A listener whose discovery never started has nobody to invite.
  ScopedNetns in(t.lab.Ns("s"));
  auto cert = state::GenerateCertificate();
  ASSERT_TRUE(cert);
  auto bare = UnifiedListener::New(ListenerSettings{.cert = *cert, .port = 0});
  ASSERT_TRUE(bare);
  auto none = (*bare)->SendInvite(*dev);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "local discovery not started");
}

TEST(InviteLab, SendInviteUsesHttpWhenTheReceiverIsNotHeardByUdp) {
  NEED_NETNS();
  ReceiverLab t;
  // Nothing the receiver sends to the discovery port gets through: the sender learns of it
  // only from the register requests that answer its own announcements.
  ASSERT_EQ(t.lab.ExecSwitch("nft add table bridge zl && "
                             "nft add chain bridge zl f '{ type filter hook forward priority 0; }' "
                             "&& nft add rule bridge zl f ip saddr 10.77.1.3 udp dport 23317 drop"),
            0);
  t.start();
  auto dev = t.listed();
  ASSERT_TRUE(dev) << t.s->log.dump();
  EXPECT_FALSE(dev->RemoteAddr);
  auto sent = t.invite(*dev);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(t.s->log.has("  [局域网] 已发送邀请到 10.77.1.3 (HTTP)")) << t.s->log.dump();
  ASSERT_TRUE(t.inbox.waitCount(1, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.inbox.size(), 1u);
  EXPECT_EQ(t.inbox.all().front().second.LocalCode, t.s->listener->Code());
  EXPECT_TRUE(t.r->log.has("  [局域网] 收到邀请(HTTP): ZephLark (来自: 10.77.1.2)"))
      << t.r->log.dump();
}

}  // namespace
}  // namespace zl::connect
