#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "metrics.h"
#include "net/relay_client.h"
#include "net/tcp.h"
#include "server.h"
#include "tests/support/subprocess.h"

namespace zl::relay {
namespace {

using net::TcpConn;

// A loopback connection from a chosen source address ("127.0.0.2"): the whole 127/8 is local,
// so tests can play several hosts without a namespace.
std::unique_ptr<TcpConn> DialFrom(const char* from, const std::string& to) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  auto colon = to.rfind(':');
  inet_pton(AF_INET, to.substr(0, colon).c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0) << to;
  auto c = std::make_unique<TcpConn>(std::move(fd));
  c->SetDeadline(Deadline::after(std::chrono::seconds(20)));
  return c;
}

// The server on a free loopback port, run on its own thread until the fixture ends.
class Running {
 public:
  explicit Running(Options opts) {
    opts.listen = "127.0.0.1:0";
    server_ = std::move(*Server::Listen(opts));
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    thread_ = std::jthread([this] { server_->Run(stop_.get()); });
  }
  ~Running() {
    std::uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  const std::string& Addr() const { return server_->Addr(); }
  const std::string& MetricsAddr() const { return server_->MetricsAddr(); }
  std::unique_ptr<TcpConn> Dial() {
    auto c = net::DialTcp(root_, server_->Addr(), Deadline::after(std::chrono::seconds(5)));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->SetDeadline(Deadline::after(std::chrono::seconds(20)));
    return std::move(*c);
  }
  // Joins `room` and returns the connection after its "ok"; `from` picks the source address.
  std::unique_ptr<TcpConn> Join(const std::string& room, const char* from = nullptr) {
    auto c = from ? DialFrom(from, server_->Addr()) : Dial();
    EXPECT_TRUE(net::relay::writeFrame(*c, "room:" + room));
    auto ok = net::relay::readFrame(*c);
    EXPECT_TRUE(ok && *ok == "ok") << (ok ? *ok : ok.error().message());
    return c;
  }

 private:
  Ctx root_ = Context::Background();
  std::unique_ptr<Server> server_;
  UniqueFd stop_;
  std::jthread thread_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 10));
  return v;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RelayServer, ForwardsBothWaysUnchangedIncludingEarlyBytesAndHalfClose) {
  Running relay(Options{});
  auto a = relay.Join("r1");
  ASSERT_TRUE(a->Write(bytes("early")));  // before the partner exists
  auto b = relay.Dial();
  ASSERT_TRUE(net::relay::writeFrame(*b, "room:r1"));
  EXPECT_EQ(*net::relay::readFrame(*b), "ok");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  std::uint8_t early[5];
  ASSERT_TRUE(readFull(*b, early));
  EXPECT_EQ(std::string(early, early + 5), "early");

  const auto ab = pattern(8 << 20, 1), ba = pattern(6 << 20, 2);
  std::thread wa([&] {
    EXPECT_TRUE(a->Write(ab));
    ::shutdown(a->fd(), SHUT_WR);  // A is done talking but still listens
  });
  std::thread wb([&] { EXPECT_TRUE(b->Write(ba)); });
  std::vector<std::uint8_t> gotB(ab.size()), gotA(ba.size());
  ASSERT_TRUE(readFull(*b, gotB));
  std::uint8_t more[1];
  auto end = b->Read(more);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::kEof);
  ASSERT_TRUE(readFull(*a, gotA));
  wa.join();
  wb.join();
  EXPECT_TRUE(gotB == ab);
  EXPECT_TRUE(gotA == ba);
}

TEST(RelayServer, ASlowPairDoesNotStallAnother) {
  Running relay(Options{});
  auto stuckA = relay.Join("slow");
  auto stuckB = relay.Join("slow");
  (void)net::relay::readFrame(*stuckA);  // "paired"
  (void)net::relay::readFrame(*stuckB);
  // Fill every buffer between A and B: B never reads.
  const auto chunk = pattern(1 << 20, 3);
  stuckA->SetWriteDeadline(Deadline::after(std::chrono::milliseconds(500)));
  while (stuckA->Write(chunk)) {
  }

  auto a = relay.Join("fast");
  auto b = relay.Join("fast");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  const auto data = pattern(32 << 20, 4);
  std::thread w([&] { EXPECT_TRUE(a->Write(data)); });
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(readFull(*b, got));
  w.join();
  EXPECT_TRUE(got == data);
}

TEST(RelayServer, LimitsEndClientsWithAReason) {
  Options opts;
  opts.maxWaiting = 2;
  opts.handshakeTimeout = std::chrono::milliseconds(200);
  opts.waitTimeout = std::chrono::milliseconds(400);
  opts.idleTimeout = std::chrono::milliseconds(300);
  Running relay(opts);

  auto silent = relay.Dial();  // never names a room
  auto waiting = relay.Join("w");
  auto extra = relay.Dial();
  EXPECT_EQ(*net::relay::readFrame(*extra), "error:too many waiting clients");
  EXPECT_EQ(*net::relay::readFrame(*silent), "error:timed out");
  EXPECT_EQ(*net::relay::readFrame(*waiting), "error:timed out waiting for partner");

  auto a = relay.Join("idle");
  auto b = relay.Join("idle");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  std::uint8_t x[1];
  auto r = a->Read(x);  // nothing moves: the pair is ended
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kEof);
}

TEST(RelayServer, MalformedFirstFramesAreRefused) {
  Running relay(Options{});
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x00\x00\x00\x00", 4), "error:invalid frame length"},
      {std::string("\x00\x00\x10\x01", 4), "error:invalid frame length"},
      {std::string("\x00\x00\x00\x05hello", 9), "error:expected room frame"},
      {std::string("\x00\x00\x00\x05room:", 9), "error:empty room name"},
  };
  for (const auto& [send, want] : cases) {
    auto c = relay.Dial();
    ASSERT_TRUE(c->Write(bytes(send)));
    auto r = net::relay::readFrame(*c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

TEST(RelayServer, AnAddressWalkingThroughRoomNamesIsStoppedWhileAnotherStillPairs) {
  Running relay(Options{});
  // 127.0.0.2 tries one room after another, as a guesser would: each "ok" means nobody was
  // there. After the burst of ten it is refused, and stays refused.
  for (int i = 0; i < 10; ++i) {
    auto guess = relay.Join("guess" + std::to_string(i), "127.0.0.2");
  }
  for (int i = 10; i < 12; ++i) {
    auto guess = DialFrom("127.0.0.2", relay.Addr());
    ASSERT_TRUE(net::relay::writeFrame(*guess, "room:guess" + std::to_string(i)));
    auto r = net::relay::readFrame(*guess);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "error:rate limited");
    std::uint8_t x[1];
    auto end = guess->Read(x);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::kEof);
  }
  // Meanwhile two clients behind 127.0.0.3 pair as usual.
  auto a = relay.Join("real", "127.0.0.3");
  auto b = relay.Join("real", "127.0.0.3");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  ASSERT_TRUE(a->Write(bytes("hi")));
  std::uint8_t got[2];
  ASSERT_TRUE(readFull(*b, got));
  EXPECT_EQ(std::string(got, got + 2), "hi");
}

TEST(RelayServer, ASlowReaderHoldsBackOnlyItsOwnDirection) {
  Running relay(Options{});
  auto a = relay.Join("slowreader");
  auto b = relay.Join("slowreader");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  // A sends far more than every buffer on the way holds; B does not read yet.
  const auto ab = pattern(48 << 20, 5);
  std::thread wa([&] { EXPECT_TRUE(a->Write(ab)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The other direction is not held back by the full one.
  const auto ba = pattern(4 << 20, 6);
  std::thread wb([&] { EXPECT_TRUE(b->Write(ba)); });
  std::vector<std::uint8_t> gotA(ba.size());
  ASSERT_TRUE(readFull(*a, gotA));
  EXPECT_TRUE(gotA == ba);
  // Now B reads slowly in small pieces, then the rest; every byte arrives in order.
  std::vector<std::uint8_t> gotB(ab.size());
  std::size_t at = 0;
  for (int i = 0; i < 20; ++i) {
    auto n = b->Read(std::span(gotB).subspan(at, 4096));
    ASSERT_TRUE(n) << n.error().message();
    at += *n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(readFull(*b, std::span(gotB).subspan(at)));
  wa.join();
  wb.join();
  EXPECT_TRUE(gotB == ab);
}

TEST(RelayServer, ThousandsOfWaitingClientsGetKeepAlivesAndTimeOut) {
  Options opts;
  opts.keepAlive = std::chrono::milliseconds(50);
  opts.waitTimeout = std::chrono::milliseconds(1500);
  opts.limits.unpairedPerSource = 0;  // all from 127.0.0.1
  opts.limits.roomBurst = 0;
  opts.limits.connectionsPerSecond = 0;
  Running relay(opts);
  constexpr int kClients = 2000;
  std::vector<std::unique_ptr<TcpConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = relay.Dial();
    ASSERT_TRUE(net::relay::writeFrame(*c, "room:w" + std::to_string(i)));
    clients.push_back(std::move(c));
  }
  // Every client gets "ok", at least one keep-alive byte, and then the timeout, all in order.
  for (auto& c : clients) {
    auto ok = net::relay::readFrame(*c);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(*ok, "ok");
  }
  for (auto& c : clients) {
    std::uint8_t first[1];
    ASSERT_TRUE(readFull(*c, first));
    EXPECT_EQ(first[0], 0x01);
    auto end = net::relay::readFrame(*c);  // skips the remaining keep-alives
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, "error:timed out waiting for partner");
  }
}

TEST(RelayServer, MetricsCountPairsBytesAndRefusals) {
  Options opts;
  opts.metrics = "127.0.0.1:0";
  opts.limits.roomBurst = 1;
  Running relay(opts);
  auto a = relay.Join("m", "127.0.0.4");
  auto b = relay.Join("m", "127.0.0.5");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  ASSERT_TRUE(a->Write(bytes("12345")));
  std::uint8_t got[5];
  ASSERT_TRUE(readFull(*b, got));
  auto again = DialFrom("127.0.0.4", relay.Addr());
  ASSERT_TRUE(net::relay::writeFrame(*again, "room:x"));
  EXPECT_EQ(*net::relay::readFrame(*again), "error:rate limited");
  auto waiting = relay.Join("alone", "127.0.0.6");

  auto scrape = [&relay] {
    auto c = DialFrom("127.0.0.1", relay.MetricsAddr());
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(c->Write(bytes(req)));
    std::string text;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (!n) break;
      text.append(reinterpret_cast<char*>(buf), *n);
    }
    return text;
  };
  std::string text;
  // The loop publishes its gauges after each round; give it a moment to run one.
  for (int i = 0; i < 50; ++i) {
    text = scrape();
    if (text.find("zephlark_relay_clients_waiting 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("HTTP/1.1 200"), std::string::npos) << text;
  for (const char* want : {
           "zephlark_relay_clients_waiting 1\n",
           "zephlark_relay_pairs_active 1\n",
           "zephlark_relay_forwarded_bytes_total 5\n",
           "zephlark_relay_pairings_total 1\n",
           "zephlark_relay_refusals_total{reason=\"rate_limited\"} 1\n",
           "zephlark_relay_rate_limit_hits_total{limit=\"rooms\"} 1\n",
           "# TYPE zephlark_relay_forwarded_bytes_total counter\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// The real binary: SIGTERM ends waiting clients and forwarding pairs within a second, and
// room names reach the log shortened, with control characters escaped.
TEST(RelayBinary, SigtermClosesEveryClientAndPairWithinASecond) {
  auto proc = zl::testing::Process::Start(
      {ZL_BIN_DIR "/zephlark-relay", "--listen", "127.0.0.1:0", "--keepalive", "0.05"});
  ASSERT_TRUE(proc->WaitForOutput("\n", std::chrono::seconds(10))) << proc->Err();
  auto out = proc->Out();
  auto at = out.find("listening on ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string addr = out.substr(at + 13, out.find('\n', at) - at - 13);

  auto join = [&addr](const std::string& room) {
    auto c = DialFrom("127.0.0.1", addr);
    EXPECT_TRUE(net::relay::writeFrame(*c, "room:" + room));
    auto ok = net::relay::readFrame(*c);
    EXPECT_TRUE(ok && *ok == "ok");
    return c;
  };
  auto waiting = join("\x1b]0;owned\x07-and-a-long-tail");
  auto a = join("pair");
  auto b = join("pair");
  EXPECT_EQ(*net::relay::readFrame(*a), "paired");
  EXPECT_EQ(*net::relay::readFrame(*b), "paired");
  std::thread busy([&a] {
    const auto chunk = pattern(1 << 20, 7);
    while (a->Write(chunk)) {
    }
  });

  proc->Signal(SIGTERM);
  const auto within = Deadline::after(std::chrono::seconds(1));
  for (auto* c : {waiting.get(), b.get()}) {
    c->SetReadDeadline(within);
    std::vector<std::uint8_t> buf(1 << 20);
    Result<std::size_t> n;
    do {
      n = c->Read(buf);
    } while (n);
    EXPECT_NE(n.error().kind(), ErrorKind::kTimeout) << n.error().message();
  }
  ::shutdown(a->fd(), SHUT_RDWR);
  busy.join();
  auto done = proc->Wait(std::chrono::seconds(5));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("room \\x1b]0;owne: 127.0.0.1:"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("\x1b"), std::string::npos);
  EXPECT_EQ(done.err.find("long-tail"), std::string::npos);
}

// Out of file descriptors, the relay turns new clients away with a reason instead of leaving them
// queued, and its loop does not spin on a listening socket that stays readable.
TEST(RelayBinary, OutOfDescriptorsTurnsClientsAwayWithoutSpinning) {
  auto proc = zl::testing::Process::Start({"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"",
                                           ZL_BIN_DIR "/zephlark-relay", "--listen", "127.0.0.1:0",
                                           "--threads", "1"});
  ASSERT_TRUE(proc->WaitForOutput("\n", std::chrono::seconds(10))) << proc->Err();
  auto out = proc->Out();
  auto at = out.find("listening on ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string addr = out.substr(at + 13, out.find('\n', at) - at - 13);

  // Each client from an address of its own, so that only the descriptor limit applies.
  auto join = [&addr](int i) -> std::pair<std::unique_ptr<TcpConn>, std::string> {
    const std::string from = "127.0.2." + std::to_string(i + 1);
    auto c = DialFrom(from.c_str(), addr);
    c->SetReadDeadline(Deadline::after(std::chrono::seconds(5)));
    // A client turned away may find the connection closed before its room frame is out.
    (void)net::relay::writeFrame(*c, "room:r" + std::to_string(i));
    auto answer = net::relay::readFrame(*c);
    return {std::move(c), answer ? *answer : answer.error().message()};
  };
  std::vector<std::unique_ptr<TcpConn>> admitted;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto [c, answer] = join(i);
    if (answer == "ok") {
      admitted.push_back(std::move(c));
    } else {
      EXPECT_EQ(answer, "error:relay full") << "client " << i;
      ++refused;
    }
  }
  EXPECT_GT(admitted.size(), 10u);
  EXPECT_GT(refused, 0);

  // Idle while full: a loop woken by the listening socket again and again would burn a core.
  auto cpuTicks = [&proc] {
    std::ifstream in("/proc/" + std::to_string(proc->pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
  };
  const long before = cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpuTicks() - before, ::sysconf(_SC_CLK_TCK) / 5);

  // Descriptors freed, clients are admitted again.
  admitted.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(join(100).second, "ok");
  proc->Signal(SIGTERM);
  auto done = proc->Wait(std::chrono::seconds(5));
  EXPECT_NE(done.err.find("out of file descriptors"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace zl::relay
