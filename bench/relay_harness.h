// Driving a zephlark-relay process from a benchmark on loopback: starting it, reading its CPU
// time, threads and memory from /proc, and clients that pair up through it and stream. Clients
// come from distinct addresses in 127/8, one per connection, as they would from the internet, so
// the relay's per-address limits stay at their defaults. Nothing here multicasts.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/relay_client.h"
#include "net/tcp.h"
#include "tcp_pump.h"

namespace bench {

using zl::net::TcpConn;
using Conn = std::unique_ptr<TcpConn>;

// Relay processes of this run, ended by die() too.
inline std::vector<pid_t>& startedRelays() {
  static std::vector<pid_t> pids;
  return pids;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "relay benchmark: %s\n", what.c_str());
  for (pid_t pid : startedRelays()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

// A relay process started for the run, listening on a free loopback port; SIGTERM at the end.
struct Relay {
  pid_t pid = -1;
  std::string addr;

  Relay(const std::string& binary, std::size_t maxWaiting, std::size_t maxPairs,
        std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    std::vector<std::string> args = {binary,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--max-waiting",
                                     std::to_string(maxWaiting),
                                     "--max-pairs",
                                     std::to_string(maxPairs)};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);  // one log line per client would swamp the terminal
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      _exit(127);
    }
    ::close(out[1]);
    startedRelays().push_back(pid);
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
    std::erase(startedRelays(), pid);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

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
  // A field of /proc/PID/status ("VmRSS" in KiB, "Threads").
  long status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0)
        return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
  }
  // Open file descriptors.
  long fds() const {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
  }
};

// Each client a source address of its own: 127.a.b.c with every part in 1..250.
inline std::string nextSource() {
  static unsigned n = 0;
  unsigned i = n++;
  return "127." + std::to_string(1 + i / 62500) + "." + std::to_string((i / 250) % 250 + 1) + "." +
         std::to_string(i % 250 + 1);
}

// "<prefix><n>": a room of its own for each client or pair of a run.
inline std::string roomName(const char* prefix, std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%zu", prefix, n);
  return buf;
}

inline sockaddr_in ipv4(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) die("bad address " + host);
  return a;
}

// "host:port" of the relay as a socket address.
inline sockaddr_in relayAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  return ipv4(addr.substr(0, colon), static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
}

// A socket bound to `from`, with buffers as zephlark's relay client sets them.
inline zl::UniqueFd clientSocket(const std::string& from, int flags = 0) {
  zl::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_in src = ipv4(from, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind " + from);
  int size = 1 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

inline Conn dialFrom(const std::string& from, const std::string& to) {
  zl::UniqueFd fd = clientSocket(from);
  sockaddr_in dst = relayAddr(to);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    die("connect " + to + ": " + std::strerror(errno));
  }
  auto c = std::make_unique<TcpConn>(std::move(fd));
  c->SetDeadline(zl::Deadline::after(std::chrono::seconds(60)));
  return c;
}

inline std::string expectFrame(TcpConn& c, const char* want) {
  auto f = zl::net::relay::readFrame(c);
  if (!f) die("read frame: " + f.error().message());
  if (*f != want) die("relay said " + *f + ", wanted " + want);
  return *f;
}

inline Conn join(const std::string& relay, const std::string& room) {
  auto c = dialFrom(nextSource(), relay);
  if (!zl::net::relay::writeFrame(*c, "room:" + room)) die("send room");
  expectFrame(*c, "ok");
  return c;
}

inline std::pair<Conn, Conn> pairUp(const std::string& relay, const std::string& room) {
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

// User + system CPU seconds of this process so far: both ends of a stream run in it.
inline double selfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Stream {
  double rate = 0;          // bytes per second seen by the reader
  double endsCpuPerGB = 0;  // CPU seconds per GB of the writer and the reader together
};

// One stream: a writer thread sends `bytes` in 1 MiB writes, this thread reads them.
inline Stream pump(TcpConn& from, TcpConn& to, std::uint64_t bytes) {
  const double cpu0 = selfCpu();
  const auto [got, secs] = pumpBytes(from, to, bytes);
  if (got != bytes) die("a stream lost bytes");
  return {static_cast<double>(bytes) / secs,
          (selfCpu() - cpu0) / (static_cast<double>(bytes) / 1e9)};
}

struct Many {
  double rate = 0;      // bytes per second, all pairs together
  double cpuPerGB = 0;  // relay CPU seconds per GB forwarded
  long threads = 0;     // the relay's threads while forwarding
  long rssKiB = 0;      // the relay's resident memory while forwarding
  double slowest = 0;   // the pair that moved least, as a share of the fair share
  double cores = 0;  // the relay's CPU time over wall time: below 1 per loop, it was not the limit
};

// Every pair streams A -> B for `seconds` at once, driven by one epoll loop here: A sockets are
// written whenever writable, B sockets read whenever readable.
inline Many pumpMany(Relay& relay, std::vector<std::pair<Conn, Conn>>& pairs, double seconds) {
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
  Many m;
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
      m.threads = std::max(m.threads, relay.status("Threads"));
      m.rssKiB = std::max(m.rssKiB, relay.status("VmRSS"));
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
  m.rate = static_cast<double>(total) / secs;
  m.cpuPerGB = total ? cpu / (static_cast<double>(total) / 1e9) : 0;
  m.cores = cpu / secs;
  m.slowest = total ? static_cast<double>(least) * static_cast<double>(pairs.size()) /
                          static_cast<double>(total)
                    : 0;
  return m;
}

// Raises this process's descriptor limit to the hard limit; dies when that is below `need`.
inline void raiseFdLimit(std::size_t need) {
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < need) {
    die("RLIMIT_NOFILE " + std::to_string(nofile.rlim_cur) + " is too low for the run (" +
        std::to_string(need) + " needed)");
  }
}

}  // namespace bench
