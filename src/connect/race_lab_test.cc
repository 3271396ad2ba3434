// The connection races' own tasks, inside a network namespace: what a long address list costs
// in threads, and what a task that throws delivers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/fd.h"
#include "connect/unified_connector.h"
#include "connect/unified_listener.h"
#include "tests/support/netlab.h"

namespace zl::connect {
namespace {

using zl::testing::NetLab;
using zl::testing::ScopedNetns;

#define NEED_NETNS() \
  if (!zl::testing::NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns"

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A loopback port that takes connections and never says a word: every handshake on it waits.
class MutePort {
 public:
  MutePort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 256), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  std::string addr() const { return Sprintf("tcp://127.0.0.1:%d", port_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

state::TlsCertificate certificate() {
  auto cert = state::GenerateCertificate();
  EXPECT_TRUE(cert);
  return *cert;
}

struct Lab {
  NetLab lab;
  Lab() {
    lab.Segment("a");
    lab.Host("r", {{"a", "10.77.1.3/24"}});
  }
};

TEST(ConnectRace, DialingFortyAddressesDoesNotStartAThreadPerAddress) {
  NEED_NETNS();
  Lab l;
  ScopedNetns in(l.lab.Ns("r"));
  MutePort mute;
  auto c = UnifiedConnector::New(ConnectorSettings{.cert = certificate()});
  ASSERT_TRUE(c);
  const std::vector<std::string> addrs(40, mute.addr());
  (void)Context::WithTimeout(Context::Background(), 1s);  // the timer thread, if not yet there
  const auto before = threadCount();
  std::atomic<bool> dialling{true};
  std::atomic<std::size_t> peak{0};
  std::jthread watch([&] {
    while (dialling) {
      peak = std::max(peak.load(), threadCount());
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = (*c)->tryDirectConnectWithTimeout(Context::Background(), addrs, 600ms);
  dialling = false;
  watch.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded)) << r.error().message();
  // The watcher and at most eight dialling workers.
  EXPECT_LE(peak.load(), before + 1 + 8);
}

TEST(ConnectRace, RaceTasksThatThrowStillDeliverAnError) {
  NEED_NETNS();
  Lab l;
  ScopedNetns in(l.lab.Ns("r"));
  auto throwing = [](const net::ConnectionStatus&) { throw std::runtime_error("status sink"); };

  // Receiver side: every dial task throws; the race ends with their error, not its deadline.
  auto c = UnifiedConnector::New(ConnectorSettings{.cert = certificate(), .onStatus = throwing});
  ASSERT_TRUE(c);
  MutePort mute;
  auto dialled =
      (*c)->tryDirectConnectWithTimeout(Context::Background(), {mute.addr(), mute.addr()}, 10s);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(), "dial " + mute.addr() + ": unexpected exception");

  // Sender side: the relay task throws and the direct port is closed; Accept reports rather
  // than waiting for its context (or ending the process).
  auto listener = UnifiedListener::New(ListenerSettings{.cert = certificate(),
                                                        .relayAddrs = {"127.0.0.1:9"},
                                                        .onStatus = throwing,
                                                        .onLog = [](const std::string&) {},
                                                        .port = 0});
  ASSERT_TRUE(listener);
  (*listener)->Close();
  auto bg = Context::Background();
  auto accepted = (*listener)->Accept(Context::WithTimeout(bg, 10s));
  ASSERT_FALSE(accepted);
  EXPECT_FALSE(accepted.error().is(ErrorKind::kDeadlineExceeded)) << accepted.error().message();
}

TEST(ConnectRace, DiscoveryServiceIsReadWhileItIsBeingStarted) {
  NEED_NETNS();
  Lab l;
  ScopedNetns in(l.lab.Ns("r"));
  auto listener = UnifiedListener::New(
      ListenerSettings{.cert = certificate(), .onLog = [](const std::string&) {}, .port = 0});
  ASSERT_TRUE(listener);
  auto& ul = **listener;
  std::atomic<bool> seen{false};
  std::jthread reader([&ul, &seen] {
    while (!seen) {
      (void)ul.GetDevice("nobody");
      ul.SetDeviceLostCallback([](const discovery::DiscoveredDevice&) {});
      seen = ul.LocalDiscovery() != nullptr;
    }
  });
  ASSERT_TRUE(ul.StartLocalDiscovery());
  reader.join();
  EXPECT_TRUE(ul.StartLocalDiscovery());  // a second call does nothing
  std::jthread closer([&ul] { ul.Close(); });
}

}  // namespace
}  // namespace zl::connect
