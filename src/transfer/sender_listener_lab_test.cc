// The sender's listener as other threads see it while it starts (a front end asking for the
// pairing code or the device list, a Ctrl+C closing the sender), in a network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "connect/unified_listener.h"
#include "tests/support/netlab.h"
#include "tests/support/temp_dir.h"
#include "transfer/sender.h"

namespace zl::transfer {
namespace {

TEST(SenderLab, ListenerIsReadWhileItIsBeingStarted) {
  if (!zl::testing::NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
  zl::testing::NetLab lab;
  lab.Segment("a");
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  zl::testing::ScopedNetns in(lab.Ns("s"));
  zl::testing::TempDir dir;
  std::ofstream(dir.path() / "a.txt") << "hello";
  auto cert = state::GenerateCertificate();
  ASSERT_TRUE(cert);
  auto created = NewSimpleSender({(dir.path() / "a.txt").string()}, *cert);
  ASSERT_TRUE(created) << created.error().message();
  auto& sender = **created;
  sender.SetLogCallback([](const std::string&) {});
  sender.SetListenPort(0);

  std::atomic<bool> seen{false};
  std::jthread reader([&sender, &seen] {
    while (!seen) {
      if (auto* l = sender.UnifiedListener(); l && !sender.PairingCode().empty()) {
        (void)l->GetDevice("nobody");
        seen = true;
      }
    }
  });
  auto port = sender.StartUnifiedListener({}, "");
  ASSERT_TRUE(port) << port.error().message();
  reader.join();
  EXPECT_EQ(sender.PairingCode().size(), 6u);
  auto again = sender.StartUnifiedListener({}, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unified listener already started");
  std::jthread closer([&sender] { sender.Close(); });
}

}  // namespace
}  // namespace zl::transfer
