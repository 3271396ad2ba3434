#include "forwarder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace zl::relay {
namespace {

// Kernel pipe per direction: splice moves pages between the sockets without copying them through
// user space. A pipe starts at the system's default size (64 KiB) and grows to 1 MiB once its
// direction has carried kGrowAfter: 1 MiB takes about a third off the relay's CPU per GB of a
// fast stream, but its ring costs the kernel 16 KiB per pipe and its size counts against the
// user's pipe quota (fs.pipe-user-pages-soft) from the moment it is set, so idle pairs and
// handshakes stay small. Where the system refuses the larger size (a user over that quota), the
// pipe keeps what it has, slower but correct, and asks again after kRegrowAfter more.
constexpr int kPipeSize = 1 << 20;
constexpr std::uint64_t kGrowAfter = 256 << 10;
constexpr std::uint64_t kRegrowAfter = 64 << 20;

// The sockets keep the kernel's buffer autotuning. Fixed small buffers here (256 KiB) speed up one
// stream on loopback, where less data in flight keeps the ends' copies in the cache, but they cap
// each direction at 256 KiB in flight: about 5 MB/s over a 50 ms path.

// A direction that keeps having bytes yields to the other pairs after this much.
constexpr std::size_t kTurnBytes = 1 << 20;
constexpr int kTickMs = 250;

enum class Pump { kWaiting, kMore, kDone, kFailed };

}  // namespace

struct Forwarder::Pair {
  std::string room;
  UniqueFd sock[2];
  // dir[0] carries sock[0] -> sock[1], dir[1] the other way.
  struct Dir {
    UniqueFd pr, pw;
    std::size_t inPipe = 0;
    std::size_t cap = 65536;
    std::uint64_t moved = 0;            // bytes carried so far
    std::uint64_t growAt = kGrowAfter;  // `moved` at which to ask for a kPipeSize pipe
    bool eof = false;
    bool done = false;
    bool more = false;  // used its turn with bytes left; runs again after the next poll
  } dir[2];
  TimePoint last;
  std::uint64_t bytes = 0;
  bool closed = false;
  bool queued = false;
};

struct Forwarder::Loop {
  Forwarder& fw;
  UniqueFd ep;
  std::unordered_map<Pair*, std::unique_ptr<Pair>> pairs;
  std::vector<Pair*> ready;  // directions with their `more` set
  std::vector<Pair*> dead;   // closed during this round, freed after it

  explicit Loop(Forwarder& f) : fw(f) {}

  static std::uint64_t tag(Pair* p, int side) {
    return reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uintptr_t>(side);
  }

  void adopt(Incoming in) {
    auto owned = std::make_unique<Pair>();
    Pair& p = *owned;
    p.room = std::move(in.room);
    p.sock[0] = std::move(in.a);
    p.sock[1] = std::move(in.b);
    p.last = Clock::now();
    pairs.emplace(&p, std::move(owned));
    fw.metrics_.pairsActive.fetch_add(1);
    for (auto& d : p.dir) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        logStd(Sprintf("relay: no pipe for a pair: %s", std::strerror(errno)));
        return close(p, true);  // both clients see the end of the stream
      }
      d.pr.reset(fds[0]);
      d.pw.reset(fds[1]);
      int cap = ::fcntl(d.pw.get(), F_GETPIPE_SZ);
      if (cap > 0) d.cap = static_cast<std::size_t>(cap);
    }
    for (int side = 0; side < 2; ++side) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = tag(&p, side);
      if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, p.sock[side].get(), &ev) != 0) {
        logStd(Sprintf("relay: cannot watch a pair: %s", std::strerror(errno)));
        return close(p, true);
      }
    }
    // Bytes a client sent while it waited are already queued: start on them now.
    run(p, 0);
    run(p, 1);
  }

  // Moves what can move in direction `d` without blocking.
  Pump pump(Pair& p, int d) {
    Pair::Dir& dir = p.dir[d];
    const int src = p.sock[d].get(), dst = p.sock[1 - d].get();
    std::size_t moved = 0;
    bool any = false;
    Pump result = Pump::kWaiting;
    for (;;) {
      bool progress = false;
      if (!dir.eof && dir.inPipe < dir.cap) {
        ssize_t n = ::splice(src, nullptr, dir.pw.get(), nullptr, dir.cap - dir.inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          dir.inPipe += static_cast<std::size_t>(n);
          progress = true;
        } else if (n == 0) {
          dir.eof = true;
          progress = true;
        } else if (errno == EINTR) {
          continue;
        } else if (errno != EAGAIN) {
          result = Pump::kFailed;
          break;
        }
      }
      if (dir.inPipe > 0) {
        ssize_t m = ::splice(dir.pr.get(), nullptr, dst, nullptr, dir.inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          dir.inPipe -= static_cast<std::size_t>(m);
          moved += static_cast<std::size_t>(m);
          progress = true;
        } else if (m < 0 && errno != EAGAIN && errno != EINTR) {
          result = Pump::kFailed;
          break;
        }
      }
      if (dir.eof && dir.inPipe == 0) {
        ::shutdown(dst, SHUT_WR);  // pass the end of stream on; the other direction goes on
        dir.done = true;
        result = Pump::kDone;
        break;
      }
      any = any || progress;
      // Without progress both ends said "not now" (or the pipe is empty and the source is), so
      // an edge on one of them will bring us back.
      if (!progress) break;
      if (moved >= kTurnBytes) {
        result = Pump::kMore;
        break;
      }
    }
    if (moved > 0) {
      dir.moved += moved;
      if (dir.moved >= dir.growAt) grow(dir);
      p.bytes += moved;
      fw.metrics_.bytesForwarded.fetch_add(moved, std::memory_order_relaxed);
    }
    if (any || moved > 0) p.last = Clock::now();
    return result;
  }

  // A direction that carries a stream gets the large pipe.
  static void grow(Pair::Dir& dir) {
    int cap = ::fcntl(dir.pw.get(), F_SETPIPE_SZ, kPipeSize);
    if (cap > 0) {
      dir.cap = static_cast<std::size_t>(cap);
      dir.growAt = UINT64_MAX;
    } else {
      dir.growAt = dir.moved + kRegrowAfter;
    }
  }

  // Runs direction `d` of `p` and acts on the outcome.
  void run(Pair& p, int d) {
    if (p.closed || p.dir[d].done) return;
    p.dir[d].more = false;
    switch (pump(p, d)) {
      case Pump::kWaiting:
        break;
      case Pump::kMore:
        p.dir[d].more = true;
        if (!p.queued) {
          p.queued = true;
          ready.push_back(&p);
        }
        break;
      case Pump::kDone:
        if (p.dir[1 - d].done) close(p, true);
        break;
      case Pump::kFailed:
        close(p, true);  // reset or error on one side: end both
        break;
    }
  }

  void close(Pair& p, bool report) {
    if (p.closed) return;
    p.closed = true;
    for (auto& s : p.sock) {
      epoll_ctl(ep.get(), EPOLL_CTL_DEL, s.get(), nullptr);
      ::shutdown(s.get(), SHUT_RDWR);
    }
    fw.metrics_.pairsActive.fetch_sub(1);
    if (p.queued) {
      std::erase(ready, &p);
      p.queued = false;
    }
    dead.push_back(&p);
    if (report && fw.onEnd_) fw.onEnd_(p.room, p.bytes);
  }

  void reap() {
    for (Pair* p : dead) pairs.erase(p);
    dead.clear();
  }
};

Forwarder::Forwarder(std::chrono::milliseconds idle, Metrics& metrics, OnEnd onEnd)
    : idle_(idle), metrics_(metrics), onEnd_(std::move(onEnd)) {
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  thread_ = std::jthread([this] { run(); });
}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Forwarder::Add(std::string room, UniqueFd a, UniqueFd b) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back({std::move(room), std::move(a), std::move(b)});
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Forwarder::run() {
  // splice into a socket whose peer has gone raises SIGPIPE and has no flag to prevent it.
  // Blocked on this thread it stays pending and the call fails with EPIPE, whatever the
  // embedding process does with the signal.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);

  Loop loop(*this);
  loop.ep.reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event wakeEv{};
  wakeEv.events = EPOLLIN;
  wakeEv.data.u64 = 0;
  epoll_ctl(loop.ep.get(), EPOLL_CTL_ADD, wake_.get(), &wakeEv);

  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  auto lastTick = Clock::now();
  for (;;) {
    int n = epoll_wait(loop.ep.get(), events, kEvents, loop.ready.empty() ? kTickMs : 0);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::vector<Incoming> in;
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;  // the loop's pairs close as it goes out of scope
          in.swap(incoming_);
        }
        for (auto& pair : in) loop.adopt(std::move(pair));
        continue;
      }
      auto* p = reinterpret_cast<Pair*>(tag & ~std::uint64_t{1});
      const int side = static_cast<int>(tag & 1);
      const auto what = events[i].events;
      // Readable (or ended) on this side feeds the direction away from it; writable feeds the
      // one towards it.
      if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) loop.run(*p, side);
      if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) loop.run(*p, 1 - side);
    }
    // Directions that used up their turn go again, in the order they yielded.
    std::vector<Pair*> again;
    again.swap(loop.ready);
    for (Pair* p : again) {
      p->queued = false;
      for (int d = 0; d < 2; ++d) {
        if (p->dir[d].more) loop.run(*p, d);
      }
    }
    const auto now = Clock::now();
    if (now - lastTick >= std::chrono::milliseconds(kTickMs)) {
      lastTick = now;
      for (auto& [raw, pair] : loop.pairs) {
        if (!pair->closed && now - pair->last > idle_) loop.close(*pair, true);
      }
    }
    loop.reap();
  }
}

}  // namespace zl::relay
