#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <thread>

#include "net/relay_client.h"
#include "net/tcp.h"
#include "server.h"

namespace zl::relay {
namespace {

using net::TcpConn;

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
  std::unique_ptr<TcpConn> Dial() {
    auto c = net::DialTcp(root_, server_->Addr(), Deadline::after(std::chrono::seconds(5)));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->SetDeadline(Deadline::after(std::chrono::seconds(20)));
    return std::move(*c);
  }
  // Joins `room` and returns the connection after its "ok".
  std::unique_ptr<TcpConn> Join(const std::string& room) {
    auto c = Dial();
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

}  // namespace
}  // namespace zl::relay
