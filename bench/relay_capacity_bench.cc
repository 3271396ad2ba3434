// How much one zephlark-relay holds on this machine, on loopback: the rate at which it takes in
// new clients, what a waiting client, an idle pair and a busy pair cost it in memory (its own
// resident memory and the kernel's) and in file descriptors, and the total rate of many pairs
// forwarding at once; from those, how many pairs fit in its descriptor limit, in a GiB of memory
// and in its forwarding rate.
//   relay_capacity_bench RELAY_BINARY [--clients N] [--pairs N] [--seconds S]
// Kernel memory comes from /proc/meminfo (unreclaimable slab, which holds sockets, pipes and
// their rings) and /proc/net/sockstat (TCP buffers), so it covers the clients' sockets on this
// machine as well as the relay's; the figures subtract the clients' share where it is known. Other
// work on the machine moves these totals a little: read them as estimates.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"

namespace {

using namespace bench;

// Unreclaimable slab, in KiB: socket, pipe and epoll objects, and pipe rings, live there.
long kernelKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "SUnreclaim:") return value;
  }
  return 0;
}

// Memory held by TCP socket buffers, in KiB.
long tcpBufferKiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    auto at = line.find(" mem ");
    if (at != std::string::npos) return std::strtol(line.c_str() + at + 5, nullptr, 10) * 4;
  }
  return 0;
}

// The relay's soft limit of open files.
long relayFdLimit(const Relay& relay) {
  std::ifstream in("/proc/" + std::to_string(relay.pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

struct Snapshot {
  long rssKiB, kernelKiB, tcpKiB, fds;
  double cpu;
  zl::TimePoint at;
};

Snapshot snap(const Relay& relay) {
  return {relay.status("VmRSS"), kernelKiB(),        tcpBufferKiB(),
          relay.fds(),           relay.cpuSeconds(), zl::Clock::now()};
}

double per(long kib, std::size_t n) { return static_cast<double>(kib) / static_cast<double>(n); }

// `n` clients name rooms of their own and wait, at most `window` of them unanswered at once, so
// the relay's accept queue never overflows and what is measured is the relay's pace.
std::vector<Conn> admit(const Relay& relay, std::size_t n, std::size_t window) {
  std::vector<Conn> clients;
  clients.reserve(n);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(dialFrom(nextSource(), relay.addr));
    if (!zl::net::relay::writeFrame(*clients.back(), "room:" + roomName("c", i))) die("send room");
    if (i + 1 - answered >= window) expectFrame(*clients[answered++], "ok");
  }
  while (answered < n) expectFrame(*clients[answered++], "ok");
  return clients;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: relay_capacity_bench RELAY_BINARY [--clients N] [--pairs N] "
                 "[--seconds S]\n");
    return 2;
  }
  std::string binary = argv[1];
  std::size_t nClients = 5000, nPairs = 2000;
  double seconds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--clients")
      nClients = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--pairs")
      nPairs = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--seconds")
      seconds = std::strtod(v.c_str(), nullptr);
    else
      die("unknown option " + k);
  }
  if (nClients == 0 || nPairs == 0) die("--clients and --pairs must be above 0");
  raiseFdLimit(std::max(nClients, 2 * nPairs) + 100);
  signal(SIGPIPE, SIG_IGN);
  const unsigned cores = std::thread::hardware_concurrency();

  Relay relay(binary, nClients + 100, nPairs + 100);
  const long fdLimit = relayFdLimit(relay);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Snapshot empty = snap(relay);
  std::printf("relay %s, %u cores, descriptor limit %ld\n", binary.c_str(), cores, fdLimit);
  std::printf("empty relay:            RSS %.1f MiB, %ld descriptors\n",
              static_cast<double>(empty.rssKiB) / 1024, empty.fds);

  // New clients, each naming a room and waiting: the accept rate, and what waiting costs.
  double perWaitingKernel = 0, perWaitingRss = 0;
  {
    std::vector<Conn> clients = admit(relay, nClients, 256);
    const Snapshot s = snap(relay);
    const double secs = std::chrono::duration<double>(s.at - empty.at).count();
    perWaitingKernel = per(s.kernelKiB - empty.kernelKiB, nClients);
    perWaitingRss = per(s.rssKiB - empty.rssKiB, nClients);
    std::printf(
        "%zu clients admitted:   %.0f per second (connect, room, \"ok\"), relay CPU %.0f us each\n",
        nClients, static_cast<double>(nClients) / secs,
        (s.cpu - empty.cpu) * 1e6 / static_cast<double>(nClients));
    std::printf(
        "  each waiting client:  relay RSS %.2f KiB, %.2f descriptors, kernel %.1f KiB for its "
        "two sockets\n",
        perWaitingRss, static_cast<double>(s.fds - empty.fds) / static_cast<double>(nClients),
        perWaitingKernel);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the relay drops the clients

  // Idle pairs: paired, nothing sent. Each holds its two sockets and two pipes.
  const Snapshot before = snap(relay);
  std::vector<std::pair<Conn, Conn>> pairs;
  pairs.reserve(nPairs);
  for (std::size_t i = 0; i < nPairs; ++i) pairs.push_back(pairUp(relay.addr, roomName("p", i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loops adopt the last pairs
  const Snapshot idle = snap(relay);
  const double pairSecs = std::chrono::duration<double>(idle.at - before.at).count() - 0.2;
  const double idleRss = per(idle.rssKiB - before.rssKiB, nPairs);
  const double idleFds = static_cast<double>(idle.fds - before.fds) / static_cast<double>(nPairs);
  // A pair's four sockets (two on the clients' side) cost what two waiting clients do; the rest
  // is the relay's pipes and their rings.
  const double idleKernel = per(idle.kernelKiB - before.kernelKiB, nPairs);
  const double relayKernel = idleKernel - perWaitingKernel;
  std::printf("%zu idle pairs:         paired at %.0f pairs per second\n", nPairs,
              static_cast<double>(nPairs) / pairSecs);
  std::printf(
      "  each idle pair:       relay RSS %.2f KiB, %.1f descriptors, kernel %.1f KiB (%.1f KiB "
      "on the relay's side, %.1f of it pipes)\n",
      idleRss, idleFds, idleKernel, relayKernel, idleKernel - 2 * perWaitingKernel);

  // The same pairs, all forwarding at once.
  const Many busy = pumpMany(relay, pairs, seconds);
  const Snapshot during = snap(relay);
  const double busyRss = per(during.rssKiB - before.rssKiB, nPairs);
  const double busyKernel = per(during.kernelKiB - before.kernelKiB, nPairs);
  const double busyTcp = per(during.tcpKiB - before.tcpKiB, nPairs);
  std::printf(
      "%zu busy pairs:         %.2f GB/s in all, %.2f MB/s a pair, slowest pair %.2f of fair "
      "share\n",
      nPairs, busy.rate / 1e9, busy.rate / 1e6 / static_cast<double>(nPairs), busy.slowest);
  std::printf(
      "  relay:                %ld threads, CPU %.2f s/GB, %.2f cores busy, RSS %.1f MiB at "
      "most\n",
      busy.threads, busy.cpuPerGB, busy.cores, static_cast<double>(busy.rssKiB) / 1024);
  std::printf(
      "  each busy pair:       relay RSS %.2f KiB, kernel %.1f KiB + TCP buffers %.1f KiB (both "
      "ends' sockets), pipes hold up to 2048 KiB\n",
      busyRss, busyKernel, busyTcp);
  pairs.clear();

  // What that makes of one relay on this machine.
  const double kernelRelay = std::max(relayKernel, 0.0);
  const double idleCost = idleRss + kernelRelay;  // KiB
  std::printf("\nholds on this machine\n");
  std::printf("idle pairs in the descriptor limit:           %.0f (%.0f descriptors each)\n",
              static_cast<double>(fdLimit - empty.fds) / std::max(idleFds, 1.0),
              std::max(idleFds, 1.0));
  std::printf("idle pairs per GiB of memory:                 %.0f (%.1f KiB each)\n",
              1024.0 * 1024.0 / std::max(idleCost, 1.0), idleCost);
  // One of a waiting client's two sockets is the relay's.
  const double waitingCost = perWaitingRss + perWaitingKernel / 2;
  std::printf("waiting clients per GiB of memory:            %.0f (%.1f KiB each)\n",
              1024.0 * 1024.0 / std::max(waitingCost, 0.1), waitingCost);
  if (busy.cpuPerGB > 0) {
    // On its own machine the clients' work is elsewhere and the relay has every core; its
    // network interface then usually bounds it first.
    const double forward = static_cast<double>(cores) / busy.cpuPerGB * 1e9;  // bytes/s
    std::printf(
        "busy pairs at 10 MB/s each, every core:       %.0f (relay CPU alone forwards %.1f GB/s "
        "at %.2f s/GB)\n",
        forward / 10e6, forward / 1e9, busy.cpuPerGB);
  }
  return 0;
}
