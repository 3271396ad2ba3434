/*
 * Accepts TCP clients on one epoll loop, reads 4-byte-length-prefixed control frames from each
 * until it names a room, and matches two clients that name the same room. A lone client is parked
 * in `waiting` and gets keep-alive bytes from the periodic tick. When a partner arrives, both
 * sockets leave the loop and the `clients` table and go to a Forwarder chosen in turn. The room
 * stays in `active` until the forwarder's callback runs `ended`; that set is shared with the
 * forwarders and guarded by `activeMu`. Run must create the forwarders and the epoll set before
 * the other members run, since they use both.
 */
#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "forwarder.h"
#include "listen.h"
#include "metrics.h"

namespace zl::relay {
namespace {

// Largest control payload accepted; a header announcing 0 or more bytes than this drops the client
// with an invalid-length refusal.
constexpr std::uint32_t kMaxFrame = 4096;
constexpr std::uint8_t kKeepAliveByte = 0x01;

// Control texts are a few bytes on a fresh socket, so one non-blocking send carries them; a
// client whose buffer is that full is not worth waiting for.
bool sendAll(int fd, const void* data, std::size_t n) {
  // A short write counts as failure just like an error: nothing is retried or queued.
  return ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

// Builds one buffer of a big-endian 4-byte length and then the payload, so "ok" goes out as 00 00
// 00 02 'o' 'k' in a single send.
bool sendFrame(int fd, std::string_view payload) {
  std::string buf(4 + payload.size(), '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  buf[0] = static_cast<char>(n >> 24);
  buf[1] = static_cast<char>(n >> 16);
  buf[2] = static_cast<char>(n >> 8);
  buf[3] = static_cast<char>(n);
  std::memcpy(buf.data() + 4, payload.data(), payload.size());
  return sendAll(fd, buf.data(), buf.size());
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Constant time in the length of the given text, so the answer time tells nothing.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  // The loop runs over a's length, with a shorter b padded by zero bytes; a length mismatch alone
  // already sets diff, so "ab" against "abc" is false.
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                  static_cast<unsigned char>(i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Room names come from clients: logs show only their start, with control characters escaped.
std::string shortRoom(std::string_view room) { return EscapeControl(room.substr(0, 8)); }

}  // namespace

// One connection not yet handed to a forwarder; state goes kHeader to kBody and back for each
// frame, and to kWaiting once a room is accepted.
struct Client {
  UniqueFd fd;
  std::string peer;
  SourceKey source;
  enum State { kHeader, kBody, kWaiting } state = kHeader;
  std::uint8_t header[4] = {};
  // Bytes already read into `header` or `body` for the current state; reset to 0 at each state
  // change.
  std::size_t got = 0;
  std::string body;
  bool authed = false;
  // Connect time, reset when waiting starts; handshake and wait timeouts are measured from it.
  TimePoint since;
  TimePoint lastKeepAlive;
  std::string room;
};

struct Server::Impl {
  Options opts;
  UniqueFd listenFd;
  // A descriptor kept spare: out of descriptors, the relay gives it up to take in one waiting
  // connection and turn it away, rather than leave it queued and the listening socket readable
  // (which would wake the loop again at once, forever).
  UniqueFd reserve;
  bool listenPaused = false;  // out of descriptors without a spare: not listening until a tick
  bool fdShortLogged = false;
  UniqueFd ep;
  Metrics metrics;
  Limiter limiter;
  std::unique_ptr<MetricsServer> metricsServer;
  std::string metricsAddr;
  // Every unpaired connection, waiting ones included, keyed by descriptor; erasing an entry
  // destroys the Client and its UniqueFd.
  std::unordered_map<int, std::unique_ptr<Client>> clients;
  std::unordered_map<std::string, int> waiting;  // room -> fd of the client waiting in it
  // Rooms whose pair is forwarding; the forwarders remove them as pairs end.
  std::mutex activeMu;
  std::unordered_set<std::string> active;
  std::vector<std::unique_ptr<Forwarder>> forwarders;  // last: they stop first
  // Round-robin counter over `forwarders`.
  std::size_t nextForwarder = 0;
  // Starts at the clock's epoch, so the first tick always sweeps the limiter.
  TimePoint lastSweep{};

  explicit Impl(const Options& o) : opts(o), limiter(o.limits) {}

  void acceptAll();
  enum class Spare { kRefusedOne, kNoneQueued, kNone };
  // Takes in one queued connection on the spare descriptor and turns it away.
  Spare refuseOneWithoutDescriptors();
  void pauseListening(bool pause);
  void onReadable(Client& c);
  void onFrame(Client& c, std::string payload);
  void join(Client& c, std::string room);
  void drop(int fd, std::optional<Refusal> why = std::nullopt);
  void tick();
  void ended(const std::string& room, std::uint64_t bytes);
};

Server::Server(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

Server::~Server() = default;

const std::string& Server::MetricsAddr() const { return impl_->metricsAddr; }

Result<std::unique_ptr<Server>> Server::Listen(const Options& opts) {
  auto l = ListenTcp(opts.listen);
  if (!l) return fail(l.error());
  auto impl = std::make_unique<Impl>(opts);
  impl->listenFd = std::move(l->first);
  // If this open fails the spare stays empty, and running out of descriptors falls back to pausing
  // the listener.
  impl->reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!opts.metrics.empty()) {
    auto m = MetricsServer::Listen(opts.metrics, impl->metrics);
    if (!m) return fail(m.error());
    impl->metricsAddr = (*m)->Addr();
    impl->metricsServer = std::move(*m);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), std::move(l->second)));
}

// Sends the refusal if given (best effort), removes the room entry only if it still names this fd,
// releases the limiter slot and erases the client. An unknown fd is ignored, so dropping twice
// does nothing.
void Server::Impl::drop(int fd, std::optional<Refusal> why) {
  auto it = clients.find(fd);
  if (it == clients.end()) return;
  Client& c = *it->second;
  if (why) {
    sendFrame(fd, RefusalFrame(*why));
    metrics.refused(*why);
  }
  if (c.state == Client::kWaiting) {
    auto w = waiting.find(c.room);
    if (w != waiting.end() && w->second == fd) waiting.erase(w);
  }
  limiter.Leave(c.source);
  // Unregistered before the erase closes the socket, while the descriptor number still refers to
  // it.
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
  clients.erase(it);
}

// Accepts until accept4 reports nothing more queued, so one wake-up of the listener drains every
// pending connection.
void Server::Impl::acceptAll() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(listenFd.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!fdShortLogged) {
          logStd(Sprintf("relay: out of file descriptors (%s): turning new clients away",
                         std::strerror(errno)));
          fdShortLogged = true;
        }
        // accept fails so whenever the table is full, waiting connections or not.
        switch (refuseOneWithoutDescriptors()) {
          case Spare::kRefusedOne:
            continue;
          case Spare::kNoneQueued:
            return;
          case Spare::kNone:
            return pauseListening(true);
        }
      }
      return;  // EAGAIN
    }
    // Cleared on success so the next shortage is logged again.
    fdShortLogged = false;
    UniqueFd owned(fd);
    // The cap counts all unpaired clients, handshaking ones too; on `continue`, `owned` goes out
    // of scope and closes the refused socket.
    if (clients.size() >= opts.maxWaiting) {
      sendFrame(fd, RefusalFrame(Refusal::kTooManyWaiting));
      metrics.refused(Refusal::kTooManyWaiting);
      continue;
    }
    const SourceKey source = SourceOf(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (auto hit = limiter.Connect(source, Clock::now()); hit != LimitHit::kNone) {
      sendFrame(fd, RefusalFrame(Refusal::kRateLimited));
      metrics.refused(Refusal::kRateLimited);
      metrics.rateLimitHits[static_cast<std::size_t>(hit)].fetch_add(1);
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Client>();
    c->fd = std::move(owned);
    c->peer = AddrText(reinterpret_cast<sockaddr*>(&from), fromLen);
    c->source = source;
    c->since = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // If the socket cannot be watched, the limiter slot taken by Connect is given back and `c` is
    // destroyed with the socket.
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      limiter.Leave(source);
      continue;
    }
    clients.emplace(fd, std::move(c));
  }
}

// Frees the spare to make room for one accept, refuses that connection, then reopens the spare. It
// returns kNone when there is no spare or it cannot be reopened (the caller then pauses
// listening), and kNoneQueued when nothing was waiting.
Server::Impl::Spare Server::Impl::refuseOneWithoutDescriptors() {
  if (!reserve) return Spare::kNone;
  reserve.reset();
  UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  const bool accepted = static_cast<bool>(fd);
  if (accepted) {
    sendFrame(fd.get(), RefusalFrame(Refusal::kRelayFull));
    metrics.refused(Refusal::kRelayFull);
  }
  fd.reset();
  reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!reserve) return Spare::kNone;
  return accepted ? Spare::kRefusedOne : Spare::kNoneQueued;
}

// Idempotent. Removing the listener stops the loop waking on it while no descriptor can be taken;
// tick re-adds it.
void Server::Impl::pauseListening(bool pause) {
  if (pause == listenPaused) return;
  listenPaused = pause;
  if (pause) {
    epoll_ctl(ep.get(), EPOLL_CTL_DEL, listenFd.get(), nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd.get();
  epoll_ctl(ep.get(), EPOLL_CTL_ADD, listenFd.get(), &ev);
}

// Reads only until the current header or body is full, loops until recv would block, and stops
// right after dispatching a full frame.
void Server::Impl::onReadable(Client& c) {
  const int fd = c.fd.get();
  for (;;) {
    std::uint8_t* dst;
    std::size_t want;
    if (c.state == Client::kHeader) {
      dst = c.header + c.got;
      want = 4 - c.got;
    } else {
      dst = reinterpret_cast<std::uint8_t*>(c.body.data()) + c.got;
      want = c.body.size() - c.got;
    }
    // Exactly the rest of this frame: bytes after it belong to the partner once paired.
    ssize_t n = ::recv(fd, dst, want, 0);
    // Zero bytes means the peer closed.
    if (n == 0) return drop(fd);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return drop(fd);
    }
    c.got += static_cast<std::size_t>(n);
    if (c.state == Client::kHeader && c.got == 4) {
      // Big-endian decode: header 00 00 00 09 announces a 9-byte body such as "room:abcd".
      std::uint32_t len = (std::uint32_t{c.header[0]} << 24) | (std::uint32_t{c.header[1]} << 16) |
                          (std::uint32_t{c.header[2]} << 8) | c.header[3];
      if (len == 0 || len > kMaxFrame) return drop(fd, Refusal::kInvalidFrameLength);
      c.body.assign(len, '\0');
      c.got = 0;
      c.state = Client::kBody;
    } else if (c.state == Client::kBody && c.got == c.body.size()) {
      std::string payload = std::move(c.body);
      c.body.clear();
      c.got = 0;
      c.state = Client::kHeader;
      onFrame(c, std::move(payload));
      return;  // the client may be gone or waiting now
    }
  }
}

// "auth:" frames may come any number of times before the room. With no password set, any auth
// frame is accepted, and none is required.
void Server::Impl::onFrame(Client& c, std::string payload) {
  const int fd = c.fd.get();
  std::string_view text = payload;
  if (text.starts_with("auth:")) {
    if (!opts.password.empty() && !sameSecret(text.substr(5), opts.password)) {
      logStd(Sprintf("relay: %s: wrong password", c.peer));
      return drop(fd, Refusal::kInvalidPassword);
    }
    c.authed = true;
    return;
  }
  if (!text.starts_with("room:")) return drop(fd, Refusal::kExpectedRoomFrame);
  if (!opts.password.empty() && !c.authed) return drop(fd, Refusal::kAuthRequired);
  // Every room named counts, joined or not: a client walking through room names to meet
  // whoever waits in one is stopped after the burst.
  if (auto hit = limiter.Room(c.source, Clock::now()); hit != LimitHit::kNone) {
    metrics.rateLimitHits[static_cast<std::size_t>(hit)].fetch_add(1);
    logStd(Sprintf("relay: %s: rate limited (rooms)", c.peer));
    return drop(fd, Refusal::kRateLimited);
  }
  // Everything after "room:" is the name, so a bare "room:" is refused as empty.
  std::string room(text.substr(5));
  if (room.empty()) return drop(fd, Refusal::kEmptyRoomName);
  join(c, std::move(room));
}

// Either parks the client as the room's waiter or pairs it with the one already waiting and hands
// both sockets to a forwarder.
void Server::Impl::join(Client& c, std::string room) {
  const int fd = c.fd.get();
  std::size_t pairs;
  {
    std::lock_guard lock(activeMu);
    // A room already forwarding is refused even though no one waits in it.
    if (active.contains(room)) return drop(fd, Refusal::kRoomFull);
    // Snapshot for the maxPairs check below; a lone waiter is not counted against that limit.
    pairs = active.size();
  }
  auto w = waiting.find(room);
  if (w == waiting.end()) {
    if (!sendFrame(fd, "ok")) return drop(fd);
    c.state = Client::kWaiting;
    c.room = room;
    c.since = c.lastKeepAlive = Clock::now();
    // While waiting only a hang-up matters; early bytes stay queued for the partner.
    epoll_event ev{};
    // EPOLLRDHUP alone means further data no longer wakes the loop; Run only drops a waiter on
    // hang-up or error.
    ev.events = EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev);
    waiting.emplace(room, fd);
    logStd(Sprintf("relay: room %s: %s waiting", shortRoom(room), c.peer));
    return;
  }
  if (pairs >= opts.maxPairs) return drop(fd, Refusal::kRelayFull);
  const int first = w->second;
  waiting.erase(w);
  // The newcomer gets "ok" then "paired"; if either fails, only it is dropped and the waiter's
  // entry is restored.
  if (!sendFrame(fd, "ok") || !sendFrame(fd, "paired")) {
    drop(fd);
    waiting.emplace(room, first);  // the first one keeps waiting
    return;
  }
  // If the waiter cannot be told, both go: the waiter silently, the newcomer with a partner-gone
  // refusal.
  if (!sendFrame(first, "paired")) {
    drop(first);
    drop(fd, Refusal::kPartnerGone);
    return;
  }
  // Moved out before erasing, so the sockets survive removal from the table and pass to the
  // forwarder.
  auto a = std::move(clients[first]);
  auto b = std::move(clients[fd]);
  clients.erase(first);
  clients.erase(fd);
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, first, nullptr);
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
  limiter.Leave(a->source);
  limiter.Leave(b->source);
  metrics.pairings.fetch_add(1);
  logStd(Sprintf("relay: room %s: paired %s with %s", shortRoom(room), a->peer, b->peer));
  {
    std::lock_guard lock(activeMu);
    active.insert(room);
  }
  // Pairs are spread over the loops in turn; each loop carries its pairs to the end.
  auto& fw = forwarders[nextForwarder++ % forwarders.size()];
  fw->Add(std::move(room), std::move(a->fd), std::move(b->fd));
}

// Callback from the forwarders when a pair ends; frees the room name for reuse.
void Server::Impl::ended(const std::string& room, std::uint64_t bytes) {
  {
    std::lock_guard lock(activeMu);
    active.erase(room);
  }
  logStd(Sprintf("relay: room %s: closed after %d bytes", shortRoom(room), bytes));
}

// Re-arms a paused listener, times out handshaking and waiting clients, sends keep-alives, and
// sweeps the limiter at most once a second.
void Server::Impl::tick() {
  auto now = Clock::now();
  if (listenPaused) {
    // Tries to get the spare back before listening again, so the next shortage can refuse instead
    // of spinning.
    if (!reserve) reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pauseListening(false);
  }
  // Collected first because drop erases from `clients`, which would break the iteration.
  std::vector<std::pair<int, std::optional<Refusal>>> gone;
  for (auto& [fd, c] : clients) {
    if (c->state != Client::kWaiting) {
      if (now - c->since > opts.handshakeTimeout) gone.emplace_back(fd, Refusal::kTimedOut);
      continue;
    }
    if (now - c->since > opts.waitTimeout) {
      gone.emplace_back(fd, Refusal::kWaitTimedOut);
    } else if (now - c->lastKeepAlive >= opts.keepAlive) {
      c->lastKeepAlive = now;
      ssize_t n = ::send(fd, &kKeepAliveByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full send buffer just skips this keep-alive; any other error drops the client without a
      // refusal.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone.emplace_back(fd, std::nullopt);
    }
  }
  for (auto [fd, why] : gone) drop(fd, why);
  if (now - lastSweep >= std::chrono::seconds(1)) {
    lastSweep = now;
    limiter.Sweep(now);
  }
}

void Server::Run(int stopFd) {
  Impl& s = *impl_;
  unsigned loops = s.opts.threads;
  // 0 threads means hardware_concurrency clamped to 1..16; a reported 0 becomes 1.
  if (loops == 0) loops = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned i = 0; i < loops; ++i) {
    s.forwarders.push_back(std::make_unique<Forwarder>(
        s.opts.idleTimeout, s.metrics,
        [&s](const std::string& room, std::uint64_t bytes) { s.ended(room, bytes); }));
  }
  s.ep.reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.listenFd.get();
  epoll_ctl(s.ep.get(), EPOLL_CTL_ADD, s.listenFd.get(), &ev);
  // Reuses `ev`, still EPOLLIN, for the stop descriptor.
  ev.data.fd = stopFd;
  epoll_ctl(s.ep.get(), EPOLL_CTL_ADD, stopFd, &ev);

  // Ticks often enough for the shortest configured interval, at least once a second.
  auto tickMs =
      std::min<std::int64_t>(1000, std::max<std::int64_t>(10, s.opts.keepAlive.count() / 4));
  // keepAlive/4 clamped to 10..1000 ms: 5000 ms gives 1000, 200 ms gives 50, 20 ms gives 10.
  auto lastTick = Clock::now();
  epoll_event events[256];
  bool stopping = false;
  while (!stopping) {
    // The timeout makes the loop tick even when no socket is active.
    int n = epoll_wait(s.ep.get(), events, 256, static_cast<int>(tickMs));
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stopFd) {
        stopping = true;
      } else if (fd == s.listenFd.get()) {
        s.acceptAll();
      } else if (auto it = s.clients.find(fd); it != s.clients.end()) {
        Client& c = *it->second;
        // Waiting clients are registered only for hang-up, so any event for them is checked for
        // RDHUP, HUP or ERR.
        if (c.state == Client::kWaiting) {
          if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            logStd(Sprintf("relay: room %s: %s left", shortRoom(c.room), c.peer));
            s.drop(fd);
          }
        } else {
          s.onReadable(c);
        }
      }
    }
    if (Clock::now() - lastTick >= std::chrono::milliseconds(tickMs)) {
      lastTick = Clock::now();
      s.tick();
    }
    s.metrics.clientsWaiting.store(static_cast<std::int64_t>(s.waiting.size()));
    // Waiting clients remain in `clients`, so the difference is the count still handshaking.
    s.metrics.clientsHandshaking.store(
        static_cast<std::int64_t>(s.clients.size() - s.waiting.size()));
  }
  std::size_t pairs;
  {
    std::lock_guard lock(s.activeMu);
    pairs = s.active.size();
  }
  logStd(Sprintf("relay: shutting down (%d waiting, %d pairs)", s.clients.size(), pairs));
  // Unpaired sockets close first; clearing the forwarders then ends the forwarding pairs.
  s.clients.clear();
  s.waiting.clear();
  s.forwarders.clear();  // each closes its pairs and joins its thread
  s.metricsServer.reset();
}

}  // namespace zl::relay
