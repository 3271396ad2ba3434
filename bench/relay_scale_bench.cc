// zephlark-relay at scale on loopback, beside direct loopback TCP measured the same way in the
// same run: one pair against a direct stream, 8 pairs against 1,000 pairs forwarding at once,
// 10,000 clients waiting at once, and the relay's threads, memory and CPU time per GB.
//   relay_scale_bench RELAY_BINARY [--peer OTHER_RELAY_BINARY] [--bytes N] [--rounds R]
//                     [--seconds S] [--pairs N] [--waiting N]
// The single streams run in R rounds, each round the direct stream and then each relay's, so a
// change in the machine's load hits all of them alike; rates are the medians of the rounds, CPU
// per GB the totals over them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"

namespace {

using namespace bench;

// A single stream measured over the rounds.
struct Single {
  std::vector<double> rates;
  double bytes = 0, endsCpu = 0, relayCpu = 0, seconds = 0;

  void add(const Stream& s, std::uint64_t n, double relayCpuSecs) {
    const double gb = static_cast<double>(n) / 1e9;
    rates.push_back(s.rate);
    bytes += static_cast<double>(n);
    endsCpu += s.endsCpuPerGB * gb;
    relayCpu += relayCpuSecs;
    seconds += static_cast<double>(n) / s.rate;
  }
  double rate() const {
    std::vector<double> r = rates;
    std::sort(r.begin(), r.end());
    return r.empty() ? 0 : r[r.size() / 2];
  }
  double endsCpuPerGB() const { return endsCpu / (bytes / 1e9); }
  double relayCpuPerGB() const { return relayCpu / (bytes / 1e9); }
  double relayCores() const { return relayCpu / seconds; }
};

struct Figures {
  Single single;
  Many few, many;
  long waitingRssKiB = 0, waitingThreads = 0, idleRssKiB = 0;
};

// A relay under test with its single pair, kept for all rounds.
struct UnderTest {
  std::string name;
  Relay relay;
  std::pair<Conn, Conn> pair;
  Figures f;

  UnderTest(const std::string& binary, std::size_t nPairs, std::size_t nWaiting)
      : name(binary), relay(binary, nWaiting + 100, nPairs + 100) {
    f.idleRssKiB = relay.status("VmRSS");
    pair = pairUp(relay.addr, "single");
  }

  void streamOnce(std::uint64_t bytes) {
    const double cpu0 = relay.cpuSeconds();
    const Stream s = pump(*pair.first, *pair.second, bytes);
    f.single.add(s, bytes, relay.cpuSeconds() - cpu0);
  }

  void measureRest(double seconds, std::size_t nPairs, std::size_t nWaiting) {
    pair = {};
    for (std::size_t n : {std::size_t{8}, nPairs}) {
      std::vector<std::pair<Conn, Conn>> pairs;
      for (std::size_t i = 0; i < n; ++i)
        pairs.push_back(pairUp(relay.addr, roomName("p", n * 100000 + i)));
      (n == 8 ? f.few : f.many) = pumpMany(relay, pairs, seconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pairs closed above wind down
    std::vector<Conn> waiting;
    waiting.reserve(nWaiting);
    for (std::size_t i = 0; i < nWaiting; ++i)
      waiting.push_back(join(relay.addr, roomName("w", i)));
    f.waitingRssKiB = relay.status("VmRSS");
    f.waitingThreads = relay.status("Threads");
  }
};

void print(const UnderTest& t, const Single& direct, std::size_t nPairs, std::size_t nWaiting) {
  const Figures& f = t.f;
  std::printf("\n== %s\n", t.name.c_str());
  std::printf(
      "single pair:            %.2f GB/s   ratio to direct %.2f   relay CPU %.2f s/GB, "
      "%.2f cores busy\n",
      f.single.rate() / 1e9, f.single.rate() / direct.rate(), f.single.relayCpuPerGB(),
      f.single.relayCores());
  // The two ends and the relay share the machine's cores: what the relay takes, the ends cannot
  // have. With every core busy at these CPU costs a stream could go no faster than
  // cores / (CPU seconds per GB of everything on its path).
  const double ends = f.single.endsCpuPerGB(), relay = f.single.relayCpuPerGB();
  const double total = ends + relay;
  const double cores = std::thread::hardware_concurrency();
  std::printf(
      "  CPU per GB:           ends %.2f s (direct: %.2f)   relay %.2f s = %.0f%% of all   "
      "%.2f cores busy in all\n",
      ends, direct.endsCpuPerGB(), relay, 100 * relay / total, total * f.single.rate() / 1e9);
  std::printf(
      "  ceiling on %.0f cores:  direct %.2f GB/s, through the relay %.2f GB/s   ratio %.2f\n",
      cores, cores / direct.endsCpuPerGB(), cores / total, direct.endsCpuPerGB() / total);
  auto many = [](const std::string& label, const Many& m) {
    std::printf(
        "%-23s %.2f GB/s   relay threads %ld   CPU %.2f s/GB, %.2f cores busy   slowest "
        "pair %.2f of fair share\n",
        label.c_str(), m.rate / 1e9, m.threads, m.cpuPerGB, m.cores, m.slowest);
  };
  many("8 pairs at once:", f.few);
  many(std::to_string(nPairs) + " pairs at once:", f.many);
  std::printf("%zu clients waiting:  relay RSS %.1f MiB (%.1f MiB idle), threads %ld\n", nWaiting,
              static_cast<double>(f.waitingRssKiB) / 1024, static_cast<double>(f.idleRssKiB) / 1024,
              f.waitingThreads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: relay_scale_bench RELAY_BINARY [--peer OTHER_RELAY_BINARY] [--bytes N] "
                 "[--rounds R] [--seconds S] [--pairs N] [--waiting N]\n");
    return 2;
  }
  std::string binary = argv[1], peer;
  std::uint64_t bytes = 2ull << 30;
  int rounds = 3;
  double seconds = 5;
  std::size_t nPairs = 1000, nWaiting = 10000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--peer")
      peer = v;
    else if (k == "--bytes")
      bytes = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--rounds")
      rounds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds")
      seconds = std::strtod(v.c_str(), nullptr);
    else if (k == "--pairs")
      nPairs = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--waiting")
      nWaiting = std::strtoul(v.c_str(), nullptr, 10);
    else
      die("unknown option " + k);
  }
  // 10,000 waiting clients are 10,000 sockets here and as many in the relay, which inherits
  // this limit (and raises its own where it can).
  raiseFdLimit(nWaiting + 2 * nPairs + 100);
  signal(SIGPIPE, SIG_IGN);

  auto l = zl::net::TcpListener::Listen(0);
  if (!l) die("listen");
  auto root = zl::Context::Background();
  Conn server;
  std::thread acc([&] { server = std::move(*(*l)->Accept(root)); });
  auto client = zl::net::DialTcp(root, "127.0.0.1:" + std::to_string((*l)->Port()),
                                 zl::Deadline::after(std::chrono::seconds(5)));
  acc.join();
  if (!client || !server) die("direct connection");

  std::vector<std::unique_ptr<UnderTest>> relays;
  relays.push_back(std::make_unique<UnderTest>(binary, nPairs, nWaiting));
  if (!peer.empty()) relays.push_back(std::make_unique<UnderTest>(peer, nPairs, nWaiting));
  Single direct;
  for (int r = 0; r < rounds; ++r) {
    direct.add(pump(**client, *server, bytes), bytes, 0);
    for (auto& t : relays) t->streamOnce(bytes);
  }
  std::printf("bytes per single stream: %llu in %d rounds, %g s per many-pair run, %u cores\n",
              static_cast<unsigned long long>(bytes), rounds, seconds,
              std::thread::hardware_concurrency());
  std::printf("direct loopback TCP:    %.2f GB/s   ends CPU %.2f s/GB, %.2f cores busy\n",
              direct.rate() / 1e9, direct.endsCpuPerGB(),
              direct.endsCpuPerGB() * direct.rate() / 1e9);
  for (auto& t : relays) {
    t->measureRest(seconds, nPairs, nWaiting);
    print(*t, direct, nPairs, nWaiting);
  }

  const Figures& ours = relays[0]->f;
  const Figures* other = peer.empty() ? nullptr : &relays[1]->f;
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("\ntargets\n");
  std::printf("single pair >= 0.8 of direct:                 %.2f  %s\n",
              ours.single.rate() / direct.rate(),
              verdict(ours.single.rate() >= 0.8 * direct.rate()));
  std::printf("%zu pairs on a handful of threads (<= 8):    %ld   %s\n", nPairs, ours.many.threads,
              verdict(ours.many.threads <= 8));
  const double fewRef = other ? other->few.rate : ours.few.rate;
  std::printf("%zu pairs total >= 8 pairs%s:        %.2f vs %.2f GB/s  %s\n", nPairs,
              other ? " of the peer" : "", ours.many.rate / 1e9, fewRef / 1e9,
              verdict(ours.many.rate >= fewRef));
  if (other) {
    std::printf("single pair >= the peer's:                    %.2f vs %.2f GB/s  %s\n",
                ours.single.rate() / 1e9, other->single.rate() / 1e9,
                verdict(ours.single.rate() >= other->single.rate()));
  }
  std::printf("%zu waiting under 100 MiB:                 %.1f MiB  %s\n", nWaiting,
              static_cast<double>(ours.waitingRssKiB) / 1024,
              verdict(ours.waitingRssKiB < 100 * 1024));
  return 0;
}
