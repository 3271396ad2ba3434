/*
 * Exercises TLS links end to end over loopback TCP: dialPair starts a DirectListener, accepts on a
 * helper thread while DirectConnect dials, and hands back both TlsConn ends, which most tests then
 * use. The tests check what each side learns about the other (peer IDs, ALPN, version, suite),
 * stream integrity under load in both directions, and the exact error kinds and texts for EOF,
 * reset, broken pipe, timeout and closing. Other cases drive the openssl command-line client and
 * server against our ends to see the negotiated settings from outside. The rest cover listener
 * fallback and cancellation, dial errors and connection details.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <thread>

#include "net/direct.h"
#include "net/netinfo.h"
#include "net/test_certs.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zl::net {
namespace {

using state::TlsCertificate;

// Each certificate is generated once per test process and shared by every test, so the server and
// client IDs stay the same for the whole run.
const TlsCertificate& serverCert() {
  static const TlsCertificate c = *state::GenerateCertificate();
  return c;
}
const TlsCertificate& clientCert() {
  static const TlsCertificate c = *state::GenerateCertificate();
  return c;
}

// Bytes follow (i*131 + (i>>12)) mod 256; for example i=1 gives 131, and i=4096 gives 1 where i=0
// gives 0, so blocks 4 KiB apart differ and a block delivered at the wrong offset fails the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return v;
}

struct Link {
  std::unique_ptr<DirectListener> listener;
  std::unique_ptr<TlsConn> server;
  std::unique_ptr<TlsConn> client;
};

// A listener on a free loopback port and one client dialled to it.
Link dialPair(const TlsCertificate& server, const TlsCertificate& client) {
  // EXPECT rather than ASSERT is used here because gtest's ASSERT macros only work in void
  // functions; callers check that both server and client are set before using them.
  Link link;
  auto l = DirectListener::New(server, 0);
  EXPECT_TRUE(l) << l.error().message();
  link.listener = std::move(*l);
  // Starts as a failure so that a thread which never assigns it still reports an error.
  Result<std::unique_ptr<TlsConn>> accepted = fail(ErrorKind::kOther, "not run");
  // Accept runs on its own thread because the handshake needs both ends at once; DirectConnect
  // would block if nothing answered on the server side.
  std::thread t([&] { accepted = link.listener->Accept(Context::Background()); });
  auto dialed = DirectConnect(Context::Background(),
                              "tcp://127.0.0.1:" + std::to_string(link.listener->Port()), client);
  t.join();
  EXPECT_TRUE(dialed) << dialed.error().message();
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (dialed) link.client = std::move(*dialed);
  if (accepted) link.server = std::move(*accepted);
  return link;
}

TEST(TlsLink, EachSideLearnsTheOthersDeviceIDAndDataCrossesIntact) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  EXPECT_EQ(link.server->PeerID(), *state::DeviceIDFromCert(clientCert()));
  EXPECT_EQ(link.client->PeerID(), *state::DeviceIDFromCert(serverCert()));
  EXPECT_EQ(link.listener->DeviceID(), *state::DeviceIDFromCert(serverCert()));
  EXPECT_EQ(link.client->ALPN(), "bep/1.0");
  EXPECT_EQ(link.server->ALPN(), "bep/1.0");
  // The link negotiates TLS 1.3, so the suite comes from the 1.3 list and not from the 1.2 suites
  // the config restricts.
  EXPECT_EQ(link.client->Version(), "TLSv1.3");
  // The fastest suite for this CPU: AES-128-GCM with AES and carry-less multiply instructions,
  // ChaCha20-Poly1305 without.
  std::ifstream cpuinfo("/proc/cpuinfo");
  const std::string cpu((std::istreambuf_iterator<char>(cpuinfo)),
                        std::istreambuf_iterator<char>());
  // The expectation is derived from /proc/cpuinfo: the aes flag plus a carry-less multiply flag
  // (pclmulqdq on x86, pmull on ARM) gives AES-128-GCM; anything else gives ChaCha20-Poly1305.
  const bool aes = std::regex_search(cpu, std::regex("\\baes\\b")) &&
                   std::regex_search(cpu, std::regex("\\b(pclmulqdq|pmull)\\b"));
  const char* suite = aes ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256";
  EXPECT_EQ(link.client->Cipher(), suite);
  EXPECT_EQ(link.server->Cipher(), suite);

  // Several MiB both ways at once, so neither side can rely on the other draining first.
  const auto data = pattern(5 * 1024 * 1024 + 17);
  // The write runs on its own thread while the caller reads, so a Write larger than the socket
  // buffers can finish.
  auto pump = [&data](TlsConn& from, TlsConn& to) {
    std::thread w([&] { EXPECT_TRUE(from.Write(data)); });
    std::vector<std::uint8_t> got(data.size());
    EXPECT_TRUE(readFull(to, got));
    w.join();
    EXPECT_TRUE(got == data);
  };
  // Both directions run at once, four threads in all, so each TlsConn has one reader and one
  // writer at the same time.
  std::thread a([&] { pump(*link.client, *link.server); });
  pump(*link.server, *link.client);
  a.join();
}

TEST(TlsLink, ClientWithoutCertificateIsAcceptedWithZeroID) {
  // An empty certificate makes the client present none; the server still completes the handshake.
  auto link = dialPair(serverCert(), TlsCertificate{});
  ASSERT_TRUE(link.server && link.client);
  EXPECT_TRUE(link.server->PeerID().IsEmpty());
  EXPECT_EQ(link.client->PeerID(), *state::DeviceIDFromCert(serverCert()));
}

// Runs `openssl s_client` with `args` against a listener holding `cert`; returns its output and
// whether both ends completed the handshake.
struct Probe {
  // True only when openssl exited with status 0 and our Accept also succeeded.
  bool ok = false;
  // The client's stdout and stderr joined, where openssl prints the negotiated ALPN and cipher.
  std::string out;
  std::string serverError;
};
// Each call starts a fresh listener on a free port, so the cases share nothing.
Probe probe(const TlsCertificate& cert, std::vector<std::string> args) {
  auto l = DirectListener::New(cert, 0);
  EXPECT_TRUE(l);
  Probe p;
  Result<std::unique_ptr<TlsConn>> accepted = fail(ErrorKind::kOther, "not run");
  std::thread t([&] { accepted = (*l)->Accept(Context::Background()); });
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string((*l)->Port())};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = zl::testing::RunProgram(argv, {}, "", std::chrono::seconds(20));
  t.join();
  // The server's error text is kept for failing cases, which the table matches instead of the
  // client output.
  p.out = run.out + run.err;
  p.ok = run.status == 0 && accepted.has_value();
  if (!accepted) p.serverError = accepted.error().message();
  return p;
}

TEST(TlsLink, SettingsSeenFromOutside) {
  // The default certificates only allow the ECDHE-ECDSA suites; the ECDHE-RSA cases need an RSA
  // certificate.
  static const TlsCertificate rsa = testing::RsaCertificate();
  struct Case {
    const TlsCertificate* cert;
    std::vector<std::string> args;
    bool ok;
    std::string want;  // in the client's output when ok, in the server's error otherwise
  };
  const Case cases[] = {
      {&serverCert(), {"-tls1_3", "-alpn", "bep/1.0"}, true, "ALPN protocol: bep/1.0"},
      {&serverCert(), {"-alpn", "h2,bep/1.0"}, true, "ALPN protocol: bep/1.0"},
      {&serverCert(), {"-alpn", "h2"}, false, "no application protocol"},
      {&serverCert(),
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {&serverCert(),
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true,
       "Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {&rsa,
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {&rsa,
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {&serverCert(),
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       false,
       "no shared cipher"},
      {&rsa, {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, "no shared cipher"},
      {&serverCert(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "unsupported protocol"},
  };
  // The label is the joined client arguments, printed with each failure so it shows which case
  // broke.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto p = probe(*c.cert, c.args);
    EXPECT_EQ(p.ok, c.ok) << label << "\n" << p.out << p.serverError;
    if (c.ok) {
      EXPECT_NE(p.out.find(c.want), std::string::npos) << label << "\n" << p.out;
    } else {
      // A refused handshake surfaces on the accepting side as "TLS handshake: tls: " followed by
      // the reason text, for example "no shared cipher" when the client offers only ChaCha20 or a
      // suite without ECDHE under TLS 1.2.
      EXPECT_NE(p.serverError.find("TLS handshake: tls: " + c.want), std::string::npos)
          << label << ": " << p.serverError;
    }
  }
}

TEST(TlsLink, DiallerOffersExactlyOurProtocol) {
  zl::testing::TempDir dir;
  {
    std::ofstream(dir / "cert.pem") << serverCert().certPem;
    std::ofstream(dir / "key.pem") << serverCert().keyPem;
  }
  // A free port is found by binding port 0 and releasing it, so openssl s_server can take it.
  auto free = TcpListener::Listen(0);
  ASSERT_TRUE(free);
  int port = (*free)->Port();
  free->reset();
  // With -naccept 1 s_server exits after one connection, which lets Wait below return.
  auto server = zl::testing::Process::Start(
      {"openssl", "s_server", "-accept", std::to_string(port), "-cert", (dir / "cert.pem").string(),
       "-key", (dir / "key.pem").string(), "-alpn", "bep/1.0", "-naccept", "1"});
  ASSERT_TRUE(server->WaitForOutput("ACCEPT", std::chrono::seconds(10)));
  auto conn =
      DirectConnect(Context::Background(), "127.0.0.1:" + std::to_string(port), clientCert());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->ALPN(), "bep/1.0");
  (*conn)->Close();
  auto done = server->Wait(std::chrono::seconds(10));
  // The trailing newline in the expected text means the client advertised bep/1.0 and nothing
  // after it.
  EXPECT_NE(done.out.find("ALPN protocols advertised by the client: bep/1.0\n"), std::string::npos)
      << done.out;
}

// Error texts the transfer engine classifies on.
TEST(TlsLink, PeerThatVanishedWithoutCloseNotifyReadsAsEOF) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  // Only the socket beneath is closed, so no close_notify is sent; the client must still read
  // plain "EOF".
  link.server->tcp().Close();  // the socket ends, no TLS goodbye
  std::uint8_t b[16];
  auto r = link.client->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kEof);
  EXPECT_EQ(r.error().message(), "EOF");

  auto polite = dialPair(serverCert(), clientCert());
  // A full TLS Close sends close_notify; the client reads the same "EOF" as in the abrupt case.
  polite.server->Close();
  r = polite.client->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(TlsLink, ResetAndBrokenPipeAreNamedLikeSocketErrors) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  // SO_LINGER on with a zero timeout makes close send a RST instead of a FIN, so the client sees a
  // reset.
  linger hard{1, 0};
  setsockopt(link.server->tcp().fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  link.server.reset();  // close with RST
  std::uint8_t b[16];
  auto r = link.client->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kReset);
  EXPECT_TRUE(std::regex_match(
      r.error().message(),
      std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: connection reset by peer)")))
      << r.error().message();

  auto link2 = dialPair(serverCert(), clientCert());
  // An orderly close; the first writes can still succeed because the kernel buffers them, and the
  // peer answers them with a RST.
  link2.server.reset();  // orderly close; our next writes meet a dead socket
  const auto data = pattern(64 * 1024);
  Result<void> w;
  // Writes 64 KiB every 5 ms, at most 100 times, stopping at the first failure; the condition both
  // assigns and tests w.
  for (int i = 0; i < 100 && (w = link2.client->Write(data)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(w);
  // A write can meet the RST first and fail as reset; the write after that must fail as broken
  // pipe.
  if (w.error().is(ErrorKind::kReset)) w = link2.client->Write(data);  // RST seen first
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::kBrokenPipe) << w.error().message();
  EXPECT_NE(w.error().message().find("write tcp 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(w.error().message().ends_with(": broken pipe")) << w.error().message();
}

// After a read times out the TLS state must stay intact: the later read still gets the server's 4
// bytes in order.
TEST(TlsLink, DeadlineIsAnIOTimeoutAndTheLinkStaysUsable) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  link.client->SetReadDeadline(Deadline::after(std::chrono::milliseconds(50)));
  std::uint8_t b[4];
  auto r = link.client->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(
      std::regex_match(r.error().message(),
                       std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)")))
      << r.error().message();

  link.client->SetReadDeadline(Deadline::never());
  const std::uint8_t ping[4] = {1, 2, 3, 4};
  ASSERT_TRUE(link.server->Write(ping));
  ASSERT_TRUE(readFull(*link.client, b));
  EXPECT_EQ(b[3], 4);
}

TEST(TlsLink, CloseFromAnotherThreadWakesABlockedRead) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  // Starts as a success so that ASSERT_FALSE proves the reader thread really returned an error.
  Result<std::size_t> r = 0;
  std::thread reader([&] {
    std::uint8_t b[4];
    r = link.client->Read(b);
  });
  // The sleep gives the reader time to block inside Read before Close runs on this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  link.client->Close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_TRUE(r.error().message().ends_with(": use of closed network connection"));
  // Writing after Close fails with the same closed kind as reading.
  const std::uint8_t one[1] = {1};
  auto w = link.client->Write(one);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::kClosed);
}

TEST(DirectListener, TakenPortFallsBackToASystemChosenOne) {
  // The holder keeps the port bound, so DirectListener must pick another one.
  auto holder = TcpListener::Listen(0);
  ASSERT_TRUE(holder);
  int taken = (*holder)->Port();
  auto l = DirectListener::New(serverCert(), taken);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_NE((*l)->Port(), taken);
  EXPECT_GT((*l)->Port(), 0);
}

TEST(DirectListener, CancellingAPendingAcceptReturnsTheContextErrorAndClosesIt) {
  auto l = DirectListener::New(serverCert(), 0);
  ASSERT_TRUE(l);
  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->cancel();
  });
  auto r = (*l)->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  // A cancelled Accept also closes the listener, so any later Accept fails as closed.
  auto again = (*l)->Accept(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kClosed);
}

TEST(DirectListener, CloseWakesAPendingAccept) {
  auto l = DirectListener::New(serverCert(), 0);
  ASSERT_TRUE(l);
  std::thread closer([&l] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*l)->Close();
  });
  auto r = (*l)->Accept(Context::Background());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_TRUE(r.error().message().ends_with("use of closed network connection"));
}

TEST(DirectConnect, FailuresAreDialErrors) {
  auto free = TcpListener::Listen(0);
  ASSERT_TRUE(free);
  int port = (*free)->Port();
  free->reset();
  // The port was just released, so nothing listens there and the dial is refused; the error keeps
  // the "dial: dial tcp" prefix.
  auto refused =
      DirectConnect(Context::Background(), "127.0.0.1:" + std::to_string(port), clientCert());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(refused.error().message(),
            "dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  // A peer that takes the connection but never speaks TLS: the caller's context ends the wait.
  auto silent = TcpListener::Listen(0);
  ASSERT_TRUE(silent);
  auto root = Context::Background();
  auto ctx = Context::WithTimeout(root, std::chrono::milliseconds(100));
  auto start = Clock::now();
  auto hung = DirectConnect(ctx, "127.0.0.1:" + std::to_string((*silent)->Port()), clientCert());
  ASSERT_FALSE(hung);
  // The 5 s bound checks the context ended the wait, not some socket timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hung.error().message(), "dial: context deadline exceeded");
}

TEST(NetInfo, LinkDetailsAndLocalAddresses) {
  auto link = dialPair(serverCert(), clientCert());
  ASSERT_TRUE(link.server && link.client);
  auto peer = link.client->PeerID();
  UnifiedConn conn(std::move(link.client), ConnType::kLAN, peer, "tcp://127.0.0.1");
  // OptimizeTCPConn must enable TCP_NODELAY on the socket beneath, checked directly with
  // getsockopt.
  OptimizeTCPConn(conn);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  getsockopt(conn.Tls().tcp().fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);

  auto info = GetConnectionInfo(conn);
  EXPECT_EQ(info.LocalIP, "127.0.0.1");
  EXPECT_EQ(info.RemoteIP, "127.0.0.1");
  EXPECT_EQ(info.LocalHost, GetLocalHostname());
  EXPECT_EQ(info.RemoteHost, "localhost");

  // Local addresses must leave out IPv6 (any colon) and loopback addresses.
  for (const auto& a : GetLocalAddresses()) {
    EXPECT_EQ(a.find(':'), std::string::npos) << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;
  }
}

}  // namespace
}  // namespace zl::net
