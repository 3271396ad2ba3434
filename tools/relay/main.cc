// zephlark-relay: a self-hostable relay server that pairs two clients naming the same room and
// forwards bytes between them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "server.h"

int main(int argc, char** argv) {
  zl::relay::Options opts;
  std::string passwordFile;
  double keepAlive = 5, handshake = 30, wait = 600, idle = 600;
  double roomRefill = 6;
  CLI::App app{"zephlark-relay: pairs two clients that name the same room and joins them"};
  app.add_option("-l,--listen", opts.listen, "address to listen on, host:port")
      ->capture_default_str();
  app.add_option("--password-file", passwordFile,
                 "file holding the password clients must send before their room");
  app.add_option("--max-waiting", opts.maxWaiting, "clients waiting for a partner at most")
      ->capture_default_str();
  app.add_option("--max-pairs", opts.maxPairs, "paired connections forwarding at most")
      ->capture_default_str();
  app.add_option("--threads", opts.threads, "forwarding loops; 0 means one per core (at most 16)")
      ->capture_default_str();
  app.add_option("--metrics", opts.metrics, "address for GET /metrics (Prometheus), host:port");
  app.add_option("--room-burst", opts.limits.roomBurst,
                 "room frames one address may send at once; 0 turns the limit off")
      ->capture_default_str();
  app.add_option("--room-refill", roomRefill, "seconds until an address may name one more room")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--waiting-per-addr", opts.limits.unpairedPerSource,
                 "unpaired clients one address may have at once; 0 turns the limit off")
      ->capture_default_str();
  app.add_option("--conn-rate", opts.limits.connectionsPerSecond,
                 "new connections per second from one address; 0 turns the limit off")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--conn-burst", opts.limits.connectionBurst,
                 "new connections one address may open at once")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--keepalive", keepAlive, "seconds between keep-alive bytes to waiting clients")
      ->capture_default_str();
  app.add_option("--handshake-timeout", handshake, "seconds a new client has to name its room")
      ->capture_default_str();
  app.add_option("--wait-timeout", wait, "seconds a client may wait for its partner")
      ->capture_default_str();
  app.add_option("--idle-timeout", idle, "seconds a pair may stay silent in both directions")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  auto ms = [](double s) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000 < 1 ? 1 : s * 1000));
  };
  opts.keepAlive = ms(keepAlive);
  opts.handshakeTimeout = ms(handshake);
  opts.waitTimeout = ms(wait);
  opts.idleTimeout = ms(idle);
  opts.limits.roomRefill = ms(roomRefill);
  if (!passwordFile.empty()) {
    // Read from a file, never from the command line, so it does not show in process lists.
    std::ifstream in(passwordFile);
    if (!in) {
      std::cerr << "zephlark-relay: cannot read " << passwordFile << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    opts.password = ss.str();
    while (!opts.password.empty() &&
           (opts.password.back() == '\n' || opts.password.back() == '\r')) {
      opts.password.pop_back();
    }
    if (opts.password.empty()) {
      std::cerr << "zephlark-relay: " << passwordFile << " is empty\n";
      return 2;
    }
  }

  // Termination arrives as a readable descriptor; blocked before any thread starts so that
  // every thread inherits the mask. Writes to vanished clients are errors, not signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    std::perror("zephlark-relay: signalfd");
    return 1;
  }

  // Every waiting client holds a socket, every pair two sockets and two pipes: take all the
  // descriptors the hard limit allows (LimitNOFILE= under systemd), and say so when that is
  // fewer than the limits above may need.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const auto need = static_cast<rlim_t>(opts.maxWaiting + 6 * opts.maxPairs + 64);
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
      nofile.rlim_cur < need) {
    std::cerr << "zephlark-relay: warning: " << nofile.rlim_cur
              << " file descriptors allowed, the limits may need " << need
              << " (raise LimitNOFILE or lower --max-waiting/--max-pairs)\n";
  }

  // Pipe capacity is counted per user: a pair's two pipes count 32 pages, a direction that
  // carries a stream 256 more. Past fs.pipe-user-pages-soft an unprivileged relay gets small
  // pipes, which still forward, only slower.
  if (geteuid() != 0) {
    std::ifstream soft("/proc/sys/fs/pipe-user-pages-soft");
    long pages = 0;
    if (soft >> pages && pages > 0) {
      std::cerr << "zephlark-relay: note: fs.pipe-user-pages-soft is " << pages << "; beyond about "
                << pages / 256
                << " streams at once pairs forward through small pipes (set it to 0 on a busy "
                   "relay)\n";
    }
  }

  auto server = zl::relay::Server::Listen(opts);
  if (!server) {
    std::cerr << "zephlark-relay: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "listening on " << (*server)->Addr() << std::endl;
  if (!(*server)->MetricsAddr().empty()) {
    std::cout << "metrics on http://" << (*server)->MetricsAddr() << "/metrics" << std::endl;
  }
  (*server)->Run(sfd);
  return 0;
}
