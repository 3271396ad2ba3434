// Time for a receiver to find a sender by its pairing code, in network namespaces: by multicast
// and, with multicast dropped on the bridge, by the HTTP subnet scan. Beside them, in the same
// run, the floors any implementation meets: a bare multicast datagram round trip and a bare
// sweep of the /24 with 50 TCP connects in flight and 500 ms each.
//
//   sudo build/release/bin/discovery_find_bench [runs]   (needs root and ip netns)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "discovery/local_discovery.h"
#include "tests/support/netlab.h"

using namespace zl;
using namespace zl::discovery;

namespace {

state::DeviceID idOf(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return state::DeviceID(b);
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p90, min;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front()};
}

// One search by a fresh receiver (nothing cached), started inside the receiver's namespace.
double findOnce(const std::string& code, int seed, bool* ok) {
  LocalDiscovery r(idOf(static_cast<std::uint8_t>(seed)), 0, "");
  r.SetLogCallback([](const std::string&) {});
  if (!r.Start()) {
    *ok = false;
    return 0;
  }
  auto bg = Context::Background();
  auto t0 = Clock::now();
  auto found = r.FindDeviceByCode(Context::WithTimeout(bg, 15s), code);
  auto took = Clock::now() - t0;
  *ok = found.has_value();
  return ms(took);
}

// A datagram to the group and back from a plain echo socket on the sender's host.
double multicastRoundTrip(const testing::NetLab& lab) {
  std::atomic<bool> stop{false};
  std::thread echo;
  {
    testing::ScopedNetns in(lab.Ns("s"));
    auto s = listenUDPReuseAddr(0, 23399);
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(kMulticastGroup);
    ::setsockopt(s->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    echo = std::thread([fd = s->release(), &stop] {
      std::vector<std::uint8_t> buf(2048);
      while (!stop) {
        auto d = receiveDatagram(fd, buf, Deadline::after(100ms));
        if (d) (void)sendDatagram(fd, d->from, std::span(buf.data(), d->size));
      }
      ::close(fd);
    });
  }
  testing::ScopedNetns in(lab.Ns("r"));
  auto c = listenUDPReuseAddr(0, 0);
  std::vector<double> rtts;
  std::vector<std::uint8_t> buf(2048);
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 50; ++i) {
    std::uint8_t ping[] = {'p'};
    auto t0 = Clock::now();
    (void)sendDatagram(c->get(), UdpAddr{kMulticastGroup, 23399}, ping);
    if (receiveDatagram(c->get(), buf, Deadline::after(500ms)))
      rtts.push_back(ms(Clock::now() - t0));
  }
  stop = true;
  echo.join();
  return rtts.empty() ? 0 : stats(rtts).median;
}

// 254 TCP connects to port 23317, 50 in flight, 500 ms each: the floor of the subnet scan.
double bareSweep(const std::string& prefix) {
  std::atomic<int> next{1};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 50; ++w) {
    workers.emplace_back([&next, &prefix] {
      for (int h = next++; h <= 254; h = next++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kDiscoveryPort);
        sa.sin_addr.s_addr = htonl(*parseIpv4(prefix + "." + std::to_string(h)));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
            errno == EINPROGRESS) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 500);
        }
        ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (!testing::NetnsAvailable()) {
    std::printf("discovery_find_bench: needs root and ip netns\n");
    return 1;
  }
  testing::NetLab lab;
  lab.Segment("a");
  lab.Host("s", {{"a", "10.77.1.2/24"}});
  lab.Host("r", {{"a", "10.77.1.3/24"}});
  std::unique_ptr<LocalDiscovery> sender;
  {
    testing::ScopedNetns in(lab.Ns("s"));
    sender = std::make_unique<LocalDiscovery>(idOf(1), 23000, "482913");
    sender->SetLogCallback([](const std::string&) {});
    sender->SetSenderMode(true);
    if (!sender->Start()) return 1;
  }

  testing::ScopedNetns in(lab.Ns("r"));
  std::vector<double> mc;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    bool ok = false;
    double t = findOnce("482913", 10 + i, &ok);
    if (ok)
      mc.push_back(t);
    else
      ++failures;
  }
  const double rtt = multicastRoundTrip(lab);

  lab.ExecSwitch(
      "nft add table bridge zl && nft add chain bridge zl mc "
      "'{ type filter hook forward priority 0; }' && "
      "nft add rule bridge zl mc ip daddr 224.0.0.0/4 drop");
  std::vector<double> scan;
  for (int i = 0; i < runs; ++i) {
    bool ok = false;
    double t = findOnce("482913", 100 + i, &ok);
    if (ok)
      scan.push_back(t);
    else
      ++failures;
  }
  const double sweep = bareSweep("10.77.1");
  // A full scan that finds nothing: every host asked once.
  std::vector<double> full;
  {
    LocalDiscovery r(idOf(200), 0, "");
    r.SetLogCallback([](const std::string&) {});
    if (r.Start()) {
      auto bg = Context::Background();
      for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        (void)r.httpScanForDevice(bg, "000000");
        full.push_back(ms(Clock::now() - t0));
      }
    }
  }

  if (mc.empty() || scan.empty()) {
    std::printf("discovery_find_bench: searches failed\n");
    return 1;
  }
  auto m = stats(mc);
  auto s = stats(scan);
  std::printf("FindDeviceByCode over %d runs each (%d failed)\n", runs, failures);
  std::printf("  multicast       median %8.1f ms  p90 %8.1f ms  min %8.1f ms\n", m.median, m.p90,
              m.min);
  std::printf("  bare multicast round trip (floor)  median %6.3f ms\n", rtt);
  std::printf("  HTTP scan       median %8.1f ms  p90 %8.1f ms  min %8.1f ms\n", s.median, s.p90,
              s.min);
  std::printf("  scan after the 5 s multicast phase and 0.3 s of probes: median %.1f ms\n",
              s.median - 5300.0);
  if (!full.empty()) {
    const double f = stats(full).median;
    std::printf(
        "  full /24 scan without a match: median %.1f ms; bare sweep, 50 connects in "
        "flight (floor): %.1f ms; ratio %.2f\n",
        f, sweep, f / sweep);
  }
  return 0;
}
