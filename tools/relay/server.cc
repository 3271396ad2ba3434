#include "server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "pipe.h"

namespace zl::relay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kMaxFrame = 4096;
constexpr std::uint8_t kKeepAliveByte = 0x01;

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::strchr(host, ':') ? Sprintf("[%s]:%s", host, port) : Sprintf("%s:%s", host, port);
}

// Control texts are a few bytes on a fresh socket, so one non-blocking send carries them; a
// client whose buffer is that full is not worth waiting for.
bool sendAll(int fd, const void* data, std::size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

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
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                  static_cast<unsigned char>(i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

std::string shortRoom(const std::string& room) { return room.substr(0, 8); }

}  // namespace

struct Client {
  UniqueFd fd;
  std::string peer;
  enum State { kHeader, kBody, kWaiting } state = kHeader;
  std::uint8_t header[4] = {};
  std::size_t got = 0;
  std::string body;
  bool authed = false;
  Clock::time_point since;
  Clock::time_point lastKeepAlive;
  std::string room;
};

struct Server::Impl {
  Options opts;
  UniqueFd listenFd;
  UniqueFd ep;
  std::unordered_map<int, std::unique_ptr<Client>> clients;
  std::unordered_map<std::string, int> waiting;  // room -> fd of the client waiting in it
  std::vector<std::unique_ptr<Pipe>> pipes;

  void acceptAll();
  void onReadable(Client& c);
  void onFrame(Client& c, std::string payload);
  void join(Client& c, std::string room);
  void drop(int fd, std::string_view reason = {});
  void tick();
  bool roomBusy(const std::string& room) const {
    for (const auto& p : pipes) {
      if (!p->Finished() && p->Room() == room) return true;
    }
    return false;
  }
};

Server::Server(Options opts, UniqueFd fd, std::string addr)
    : impl_(std::make_unique<Impl>()), addr_(std::move(addr)) {
  impl_->opts = std::move(opts);
  impl_->listenFd = std::move(fd);
}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(const Options& opts) {
  auto colon = opts.listen.rfind(':');
  if (colon == std::string::npos) {
    return fail(ErrorKind::kOther, Sprintf("listen %s: missing port in address", opts.listen));
  }
  std::string host = opts.listen.substr(0, colon);
  std::string port = opts.listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0)
    return fail(ErrorKind::kOther, Sprintf("listen %s: %s", opts.listen, gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);

  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd && host.empty()) {
    // No IPv6 here: listen on IPv4 only.
    freeaddrinfo(owner.release());
    hints.ai_family = AF_INET;
    if (getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) {
      return fail(ErrorKind::kOther, Sprintf("listen %s: no usable address", opts.listen));
    }
    owner.reset(res);
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail(sysError("listen", opts.listen, errno));
  int on = 1, off = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (res->ai_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(sysError("listen", opts.listen, errno));
  }

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char h[NI_MAXHOST], p[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, p, sizeof p,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string addr = std::strchr(h, ':') ? Sprintf("[%s]:%s", h, p) : Sprintf("%s:%s", h, p);
  return std::unique_ptr<Server>(new Server(opts, std::move(fd), std::move(addr)));
}

void Server::Impl::drop(int fd, std::string_view reason) {
  auto it = clients.find(fd);
  if (it == clients.end()) return;
  Client& c = *it->second;
  if (!reason.empty()) sendFrame(fd, reason);
  if (c.state == Client::kWaiting) {
    auto w = waiting.find(c.room);
    if (w != waiting.end() && w->second == fd) waiting.erase(w);
  }
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
  clients.erase(it);
}

void Server::Impl::acceptAll() {
  for (;;) {
    int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors until some close
    }
    UniqueFd owned(fd);
    if (clients.size() >= opts.maxWaiting) {
      sendFrame(fd, "error:too many waiting clients");
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Client>();
    c->fd = std::move(owned);
    c->peer = peerText(fd);
    c->since = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    clients.emplace(fd, std::move(c));
  }
}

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
    if (n == 0) return drop(fd);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return drop(fd);
    }
    c.got += static_cast<std::size_t>(n);
    if (c.state == Client::kHeader && c.got == 4) {
      std::uint32_t len = (std::uint32_t{c.header[0]} << 24) | (std::uint32_t{c.header[1]} << 16) |
                          (std::uint32_t{c.header[2]} << 8) | c.header[3];
      if (len == 0 || len > kMaxFrame) return drop(fd, "error:invalid frame length");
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

void Server::Impl::onFrame(Client& c, std::string payload) {
  const int fd = c.fd.get();
  std::string_view text = payload;
  if (text.starts_with("auth:")) {
    if (!opts.password.empty() && !sameSecret(text.substr(5), opts.password)) {
      logStd(Sprintf("relay: %s: wrong password", c.peer));
      return drop(fd, "error:invalid password");
    }
    c.authed = true;
    return;
  }
  if (!text.starts_with("room:")) return drop(fd, "error:expected room frame");
  if (!opts.password.empty() && !c.authed) return drop(fd, "auth-required");
  std::string room(text.substr(5));
  if (room.empty()) return drop(fd, "error:empty room name");
  join(c, std::move(room));
}

void Server::Impl::join(Client& c, std::string room) {
  const int fd = c.fd.get();
  if (roomBusy(room)) return drop(fd, "error:room full");
  auto w = waiting.find(room);
  if (w == waiting.end()) {
    if (!sendFrame(fd, "ok")) return drop(fd);
    c.state = Client::kWaiting;
    c.room = room;
    c.since = c.lastKeepAlive = Clock::now();
    // While waiting only a hang-up matters; early bytes stay queued for the partner.
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev);
    waiting.emplace(room, fd);
    logStd(Sprintf("relay: room %s: %s waiting", shortRoom(room), c.peer));
    return;
  }
  if (pipes.size() >= opts.maxPairs) return drop(fd, "error:relay full");
  const int first = w->second;
  waiting.erase(w);
  if (!sendFrame(fd, "ok") || !sendFrame(fd, "paired")) {
    drop(fd);
    waiting.emplace(room, first);  // the first one keeps waiting
    return;
  }
  if (!sendFrame(first, "paired")) {
    drop(first);
    drop(fd, "error:partner gone");
    return;
  }
  auto a = std::move(clients[first]);
  auto b = std::move(clients[fd]);
  clients.erase(first);
  clients.erase(fd);
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, first, nullptr);
  epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
  logStd(Sprintf("relay: room %s: paired %s with %s", shortRoom(room), a->peer, b->peer));
  pipes.push_back(
      std::make_unique<Pipe>(room, std::move(a->fd), std::move(b->fd), opts.idleTimeout));
}

void Server::Impl::tick() {
  auto now = Clock::now();
  std::vector<std::pair<int, std::string_view>> gone;
  for (auto& [fd, c] : clients) {
    if (c->state != Client::kWaiting) {
      if (now - c->since > opts.handshakeTimeout) gone.emplace_back(fd, "error:timed out");
      continue;
    }
    if (now - c->since > opts.waitTimeout) {
      gone.emplace_back(fd, "error:timed out waiting for partner");
    } else if (now - c->lastKeepAlive >= opts.keepAlive) {
      c->lastKeepAlive = now;
      ssize_t n = ::send(fd, &kKeepAliveByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone.emplace_back(fd, "");
    }
  }
  for (auto [fd, reason] : gone) drop(fd, reason);
  for (auto it = pipes.begin(); it != pipes.end();) {
    if ((*it)->Finished()) {
      logStd(Sprintf("relay: room %s: closed after %d bytes", shortRoom((*it)->Room()),
                     (*it)->Bytes()));
      it = pipes.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Run(int stopFd) {
  Impl& s = *impl_;
  s.ep.reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.listenFd.get();
  epoll_ctl(s.ep.get(), EPOLL_CTL_ADD, s.listenFd.get(), &ev);
  ev.data.fd = stopFd;
  epoll_ctl(s.ep.get(), EPOLL_CTL_ADD, stopFd, &ev);

  // Ticks often enough for the shortest configured interval, at least once a second.
  auto tickMs =
      std::min<std::int64_t>(1000, std::max<std::int64_t>(10, s.opts.keepAlive.count() / 4));
  auto lastTick = Clock::now();
  epoll_event events[64];
  bool stopping = false;
  while (!stopping) {
    int n = epoll_wait(s.ep.get(), events, 64, static_cast<int>(tickMs));
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stopFd) {
        stopping = true;
      } else if (fd == s.listenFd.get()) {
        s.acceptAll();
      } else if (auto it = s.clients.find(fd); it != s.clients.end()) {
        Client& c = *it->second;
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
  }
  logStd(Sprintf("relay: shutting down (%d waiting, %d pipes)", s.clients.size(), s.pipes.size()));
  s.clients.clear();
  s.waiting.clear();
  for (auto& p : s.pipes) p->Stop();
  s.pipes.clear();
}

}  // namespace zl::relay
