// zephlark-relay at scale on loopback, beside direct loopback TCP measured the same way in the
// same run: one pair against a direct stream, 8 pairs against 1,000 pairs forwarding at once,
// 10,000 clients waiting at once, and the relay's threads, memory and CPU time per GB.
//   relay_scale_bench RELAY_BINARY [--peer OTHER_RELAY_BINARY] [--bytes N] [--seconds S]
//                     [--pairs N] [--waiting N]
// Clients come from distinct addresses in 127/8, one per connection, as they would from the
// internet, so the relay's per-address limits stay at their defaults. Nothing here multicasts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/relay_client.h"
#include "net/tcp.h"
#include "tcp_pump.h"

namespace {

using zl::net::TcpConn;
using Conn = std::unique_ptr<TcpConn>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_scale_bench: %s\n", what.c_str());
  std::exit(1);
}

// A relay process started for the run; killed with SIGTERM at the end.
struct Relay {
  pid_t pid = -1;
  std::string addr;

  Relay(const std::string& binary, std::size_t maxWaiting, std::size_t maxPairs) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);  // one log line per client would swamp the terminal
      std::string w = std::to_string(maxWaiting), p = std::to_string(maxPairs);
      ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--max-waiting", w.c_str(),
              "--max-pairs", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) die("relay did not start: " + binary);
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto at = text.find("listening on ");
    if (at == std::string::npos) die("relay said: " + text);
    addr = text.substr(at + 13, text.find('\n', at) - at - 13);
  }
  ~Relay() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // User + system CPU seconds of every thread so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  long status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0)
        return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
  }
};

// Each client a source address of its own: 127.a.b.c with every part in 1..250.
std::string nextSource() {
  static unsigned n = 0;
  unsigned i = n++;
  return "127." + std::to_string(1 + i / 62500) + "." + std::to_string((i / 250) % 250 + 1) + "." +
         std::to_string(i % 250 + 1);
}

Conn dialFrom(const std::string& from, const std::string& to) {
  zl::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind " + from);
  // As zephlark's relay client sets them.
  int size = 1 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  auto colon = to.rfind(':');
  inet_pton(AF_INET, to.substr(0, colon).c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    die("connect " + to + ": " + std::strerror(errno));
  }
  auto c = std::make_unique<TcpConn>(std::move(fd));
  c->SetDeadline(zl::Deadline::after(std::chrono::seconds(60)));
  return c;
}

std::string expectFrame(TcpConn& c, const char* want) {
  auto f = zl::net::relay::readFrame(c);
  if (!f) die("read frame: " + f.error().message());
  if (*f != want) die("relay said " + *f + ", wanted " + want);
  return *f;
}

Conn join(const std::string& relay, const std::string& room) {
  auto c = dialFrom(nextSource(), relay);
  if (!zl::net::relay::writeFrame(*c, "room:" + room)) die("send room");
  expectFrame(*c, "ok");
  return c;
}

std::pair<Conn, Conn> pairUp(const std::string& relay, const std::string& room) {
  auto a = join(relay, room);
  auto b = dialFrom(nextSource(), relay);
  if (!zl::net::relay::writeFrame(*b, "room:" + room)) die("send room");
  expectFrame(*b, "ok");
  expectFrame(*b, "paired");
  expectFrame(*a, "paired");
  a->SetDeadline(zl::Deadline::never());
  b->SetDeadline(zl::Deadline::never());
  return {std::move(a), std::move(b)};
}

// One stream: a writer thread sends `bytes` in 1 MiB writes, this thread reads them. Returns
// bytes per second seen by the reader.
double pump(TcpConn& from, TcpConn& to, std::uint64_t bytes) {
  const auto [got, secs] = pumpBytes(from, to, bytes);
  if (got != bytes) die("a stream lost bytes");
  return static_cast<double>(bytes) / secs;
}

struct Many {
  double rate = 0;      // bytes per second, all pairs together
  double cpuPerGB = 0;  // relay CPU seconds per GB forwarded
  long threads = 0;     // the relay's threads while forwarding
  double slowest = 0;   // the pair that moved least, as a share of the fair share
  double cores = 0;  // the relay's CPU time over wall time: below 1 per loop, it was not the limit
};

// Every pair streams A -> B for `seconds` at once, driven by one epoll loop here: A sockets are
// written whenever writable, B sockets read whenever readable.
Many pumpMany(Relay& relay, std::vector<std::pair<Conn, Conn>>& pairs, double seconds) {
  zl::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i * 2;
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, pairs[i].first->fd(), &ev);
    ev.events = EPOLLIN;
    ev.data.u64 = i * 2 + 1;
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, pairs[i].second->fd(), &ev);
  }
  std::vector<char> out(256 << 10, 'x'), in(256 << 10);
  std::vector<std::uint64_t> got(pairs.size());
  epoll_event events[512];
  const double cpu0 = relay.cpuSeconds();
  const auto start = zl::Clock::now();
  const auto until =
      start + std::chrono::duration_cast<zl::Duration>(std::chrono::duration<double>(seconds));
  long threads = 0;
  auto nextSample = start;
  while (zl::Clock::now() < until) {
    int n = epoll_wait(ep.get(), events, 512, 100);
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64 / 2;
      if (events[e].data.u64 % 2 == 0) {
        (void)::send(pairs[i].first->fd(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        ssize_t r = ::recv(pairs[i].second->fd(), in.data(), in.size(), MSG_DONTWAIT);
        if (r > 0) got[i] += static_cast<std::uint64_t>(r);
      }
    }
    if (zl::Clock::now() >= nextSample) {
      threads = std::max(threads, relay.status("Threads"));
      nextSample += std::chrono::milliseconds(250);
    }
  }
  const double secs = std::chrono::duration<double>(zl::Clock::now() - start).count();
  const double cpu = relay.cpuSeconds() - cpu0;
  std::uint64_t total = 0, least = UINT64_MAX;
  for (auto g : got) {
    total += g;
    least = std::min(least, g);
  }
  Many m;
  m.rate = static_cast<double>(total) / secs;
  m.cpuPerGB = total ? cpu / (static_cast<double>(total) / 1e9) : 0;
  m.threads = threads;
  m.cores = cpu / secs;
  m.slowest = total ? static_cast<double>(least) * static_cast<double>(pairs.size()) /
                          static_cast<double>(total)
                    : 0;
  return m;
}

struct Figures {
  double single = 0, singleCpuPerGB = 0, singleCores = 0;
  Many few, many;
  long waitingRssKiB = 0, waitingThreads = 0, idleRssKiB = 0;
};

Figures measure(const std::string& binary, std::uint64_t bytes, double seconds, std::size_t nPairs,
                std::size_t nWaiting) {
  Figures f;
  Relay relay(binary, nWaiting + 100, nPairs + 100);
  f.idleRssKiB = relay.status("VmRSS");
  {
    auto [a, b] = pairUp(relay.addr, "single");
    const double cpu0 = relay.cpuSeconds();
    f.single = pump(*a, *b, bytes);
    const double cpu = relay.cpuSeconds() - cpu0;
    f.singleCpuPerGB = cpu / (static_cast<double>(bytes) / 1e9);
    f.singleCores = cpu * f.single / static_cast<double>(bytes);
  }
  for (std::size_t n : {std::size_t{8}, nPairs}) {
    std::vector<std::pair<Conn, Conn>> pairs;
    for (std::size_t i = 0; i < n; ++i)
      pairs.push_back(pairUp(relay.addr, "p" + std::to_string(n) + "-" + std::to_string(i)));
    (n == 8 ? f.few : f.many) = pumpMany(relay, pairs, seconds);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pairs closed above wind down
  {
    std::vector<Conn> waiting;
    waiting.reserve(nWaiting);
    for (std::size_t i = 0; i < nWaiting; ++i)
      waiting.push_back(join(relay.addr, "w" + std::to_string(i)));
    f.waitingRssKiB = relay.status("VmRSS");
    f.waitingThreads = relay.status("Threads");
  }
  return f;
}

void print(const char* name, const Figures& f, double direct, std::size_t nPairs,
           std::size_t nWaiting) {
  std::printf("\n== %s\n", name);
  std::printf(
      "single pair:            %.2f GB/s   ratio to direct %.2f   relay CPU %.2f s/GB, "
      "%.2f cores busy\n",
      f.single / 1e9, f.single / direct, f.singleCpuPerGB, f.singleCores);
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
                 "[--seconds S] [--pairs N] [--waiting N]\n");
    return 2;
  }
  std::string binary = argv[1], peer;
  std::uint64_t bytes = 2ull << 30;
  double seconds = 5;
  std::size_t nPairs = 1000, nWaiting = 10000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--peer")
      peer = v;
    else if (k == "--bytes")
      bytes = std::strtoull(v.c_str(), nullptr, 10);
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
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < nWaiting + 2 * nPairs + 100) {
    die("RLIMIT_NOFILE " + std::to_string(nofile.rlim_cur) + " is too low for the run");
  }
  signal(SIGPIPE, SIG_IGN);

  double direct;
  {
    auto l = zl::net::TcpListener::Listen(0);
    if (!l) die("listen");
    auto root = zl::Context::Background();
    Conn server;
    std::thread acc([&] { server = std::move(*(*l)->Accept(root)); });
    auto client = zl::net::DialTcp(root, "127.0.0.1:" + std::to_string((*l)->Port()),
                                   zl::Deadline::after(std::chrono::seconds(5)));
    acc.join();
    if (!client || !server) die("direct connection");
    direct = pump(**client, *server, bytes);
  }
  std::printf("bytes per single stream: %llu, %g s per many-pair run, %u cores\n",
              static_cast<unsigned long long>(bytes), seconds, std::thread::hardware_concurrency());
  std::printf("direct loopback TCP:    %.2f GB/s\n", direct / 1e9);

  Figures ours = measure(binary, bytes, seconds, nPairs, nWaiting);
  print(binary.c_str(), ours, direct, nPairs, nWaiting);
  Figures other;
  if (!peer.empty()) {
    other = measure(peer, bytes, seconds, nPairs, nWaiting);
    print(peer.c_str(), other, direct, nPairs, nWaiting);
  }

  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("\ntargets\n");
  std::printf("single pair >= 0.8 of direct:                 %.2f  %s\n", ours.single / direct,
              verdict(ours.single >= 0.8 * direct));
  std::printf("%zu pairs on a handful of threads (<= 8):    %ld   %s\n", nPairs, ours.many.threads,
              verdict(ours.many.threads <= 8));
  const double fewRef = peer.empty() ? ours.few.rate : other.few.rate;
  std::printf("%zu pairs total >= 8 pairs%s:        %.2f vs %.2f GB/s  %s\n", nPairs,
              peer.empty() ? "" : " of the peer", ours.many.rate / 1e9, fewRef / 1e9,
              verdict(ours.many.rate >= fewRef));
  if (!peer.empty()) {
    std::printf("single pair >= the peer's:                    %.2f vs %.2f GB/s  %s\n",
                ours.single / 1e9, other.single / 1e9, verdict(ours.single >= other.single));
  }
  std::printf("%zu waiting under 100 MiB:                 %.1f MiB  %s\n", nWaiting,
              static_cast<double>(ours.waitingRssKiB) / 1024,
              verdict(ours.waitingRssKiB < 100 * 1024));
  return 0;
}
