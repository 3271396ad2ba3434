/*
 * Checks the lab helpers themselves. Hosts on one segment can ping each other and see their own
 * eth0. The lab's namespaces are gone once NetLab is destroyed. A router host joins two segments.
 */
#include "tests/support/netlab.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/subprocess.h"

namespace zl::testing {
namespace {

TEST(NetLab, HostsOnOneSegmentReachEachOtherAndNothingElse) {
  if (!NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
  std::string name;
  {
    NetLab lab;
    name = lab.name();
    lab.Segment("a");
    lab.Host("x", {{"a", "10.77.1.2/24"}});
    lab.Host("y", {{"a", "10.77.1.3/24"}});
    EXPECT_EQ(lab.Exec("x", "ping -c1 -W2 10.77.1.3 >/dev/null"), 0);
    std::string links;
    lab.Exec("x", "ip -o link", &links);
    EXPECT_NE(links.find("eth0"), std::string::npos);
    EXPECT_EQ(links.find("docker"), std::string::npos);
    {
      ScopedNetns in(lab.Ns("y"));
      // Read through /proc/thread-self, this file lists the interfaces of the namespace the thread
      // is in now, so finding eth0 shows the switch took effect.
      std::ifstream f("/proc/thread-self/net/dev");
      std::string all((std::istreambuf_iterator<char>(f)), {});
      EXPECT_NE(all.find("eth0"), std::string::npos);
    }
  }
  auto list = RunProgram({"ip", "netns", "list"});
  EXPECT_EQ(list.out.find(name + "-"), std::string::npos) << "lab left behind";
}

TEST(NetLab, RouterJoinsTwoSegments) {
  if (!NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
  NetLab lab;
  lab.Segment("a");
  lab.Segment("b");
  lab.Router("gw", {{"a", "10.77.1.1/24"}, {"b", "203.0.113.1/24"}});
  lab.Host("x", {{"a", "10.77.1.2/24"}});
  lab.Host("pub", {{"b", "203.0.113.10/24"}});
  // Each host only knows its own /24, so a ping across segments needs a default route through the
  // router.
  ASSERT_EQ(lab.Exec("x", "ip route replace default via 10.77.1.1"), 0);
  ASSERT_EQ(lab.Exec("pub", "ip route replace default via 203.0.113.1"), 0);
  EXPECT_EQ(lab.Exec("x", "ping -c1 -W2 203.0.113.10 >/dev/null"), 0);
}

}  // namespace
}  // namespace zl::testing
