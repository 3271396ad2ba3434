/*
 * Tests the relay client at three levels. The frame reader and writer run against in-memory
 * streams. Connect runs against a loopback stub that plays back a fixed byte script, and against
 * the relay server binary started as a child process. Each relay helper stops its thread or
 * process in its destructor, so a relay lives exactly as long as its test. The end-to-end test
 * hands both paired streams to TLS, which works only if Connect left nothing of the handshake
 * buffered.
 */
#include "net/relay_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "net/tls.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zl::net::relay {
namespace {

// Builds the bytes writeFrame should produce: the length as four big-endian bytes, then the
// payload. For "ok" the header is 00 00 00 02.
std::string frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(payload);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The expected digest is a fixed value. The other checks show the name depends only on the code's
// characters and changes with one digit.
TEST(RelayFrames, RoomNameIsTheHexOfHalfTheCodesDigest) {
  EXPECT_EQ(RoomName("123456"), "8d969eef6ecad3c29a3a629280e686cf");
  EXPECT_EQ(RoomName("123456"), RoomName(std::string("123") + "456"));
  EXPECT_NE(RoomName("123456"), RoomName("123457"));
}

TEST(RelayFrames, ReadSkipsKeepAlivesAndChecksLengths) {
  struct Case {
    std::string in;
    std::string want;  // the payload, or the error text
    bool ok;
  };
  // Each case ends the stream at a different point. The header 00 00 10 01 is 4097, one past
  // kMaxFrame. Keep-alives followed by nothing are a clean EOF. A partial header, or a header plus
  // three of six payload bytes, is an unexpected EOF.
  const Case cases[] = {
      {frame("ok"), "ok", true},
      {"\x01\x01\x01" + frame("paired"), "paired", true},
      {frame(std::string(4096, 'x')), std::string(4096, 'x'), true},
      {std::string("\x00\x00\x00\x00", 4), "invalid frame length: 0", false},
      {std::string("\x00\x00\x10\x01", 4) + std::string(4097, 'x'), "invalid frame length: 4097",
       false},
      {std::string("\xff\xff\xff\xff", 4), "invalid frame length: 4294967295", false},
      {"", "EOF", false},
      {"\x01\x01", "EOF", false},
      {std::string("\x00\x00", 2), "unexpected EOF", false},
      {frame("paired").substr(0, 7), "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    MemoryReader in(bytes(c.in), 1);  // one byte at a time: the worst a socket can do
    auto r = readFrame(in);
    ASSERT_EQ(r.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
  }
}

TEST(RelayFrames, ReadStopsAtTheEndOfTheFrame) {
  std::string stream = frame("paired") + "\x16\x03\x01";  // a TLS hello right behind it
  MemoryReader in(bytes(stream));
  ASSERT_EQ(*readFrame(in), "paired");
  // A remaining count of 3 shows readFrame consumed exactly 4 + 6 bytes and left what follows for
  // the TLS layer.
  EXPECT_EQ(in.remaining(), 3u);
}

TEST(RelayFrames, WriteIsLengthThenPayloadAndRefusesOversizedText) {
  VectorWriter w;
  ASSERT_TRUE(writeFrame(w, "room:abc"));
  EXPECT_EQ(std::string(w.bytes.begin(), w.bytes.end()), frame("room:abc"));
  EXPECT_EQ(w.writes, 2u);
  VectorWriter big;
  auto r = writeFrame(big, std::string(4097, 'r'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame too large: 4097 > 4096");
  // The oversized payload is refused before its header goes out, so the writer stays empty.
  EXPECT_TRUE(big.bytes.empty());
}

// A one-shot scripted relay on loopback: answers the first client with `script` and keeps the
// socket open until the test ends.
class ScriptedRelay {
 public:
  // Binds port 0 so the system picks a free port, then serves one client on its own thread. It
  // discards the room frame, plays the script and keeps the link open unless closeAfter is set.
  explicit ScriptedRelay(std::string script) : script_(std::move(script)) {
    listener_ = std::move(*TcpListener::Listen(0));
    thread_ = std::jthread([this] {
      auto c = listener_->Accept(ctx_);
      if (!c) return;
      conn_ = std::move(*c);
      (void)readFrame(*conn_);  // the room frame
      if (!script_.empty()) (void)conn_->Write(bytes(script_));
      if (closeAfter) conn_->Close();
    });
  }
  // Cancelling ctx_ makes a pending Accept close the listener and return, so join cannot hang when
  // no client came.
  ~ScriptedRelay() {
    ctx_->cancel();
    thread_.join();
    if (conn_) conn_->Close();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  bool closeAfter = false;

 private:
  std::string script_;
  Ctx root_ = Context::Background();
  Ctx ctx_ = Context::WithCancel(root_);
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<TcpConn> conn_;
  std::jthread thread_;
};

TEST(RelayConnect, AnswersOfTheRelayMapToTheirErrors) {
  // The first script mixes keep-alive bytes with ok, waiting and paired. The rest show that a
  // failing answer is wrapped differently as the first response than while waiting for the pair.
  const std::pair<std::string, std::string> cases[] = {
      {"\x01\x01" + frame("ok") + "\x01" + frame("waiting") + "\x01" + frame("paired"), ""},
      {frame("hello"), "unexpected response: hello"},
      {frame("error:no rooms today"), "relay error: no rooms today"},
      {frame("auth-required"), "relay requires password but none provided"},
      {std::string("\x00\x00\x10\x01", 4), "read response: invalid frame length: 4097"},
      {frame("ok") + frame("error:gone"), "relay error: gone"},
      {frame("ok") + std::string("\x00\x00\x00\x00", 4),
       "waiting for pair: invalid frame length: 0"},
  };
  for (const auto& [script, want] : cases) {
    ScriptedRelay relay(script);
    auto r = Connect(Context::Background(), relay.Addr(), "room");
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << want;
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // Dropping a freshly bound listener leaves a loopback port with nothing behind it, so the dial
  // is refused. DialTcp's text appears nested inside Connect's prefix.
  auto refused = TcpListener::Listen(0);
  std::string addr = "127.0.0.1:" + std::to_string((*refused)->Port());
  refused->reset();
  auto r = Connect(Context::Background(), addr, "room");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "dial relay " + addr + ": dial tcp " + addr + ": connection refused");
}

// The real relay server, started on a free loopback port.
class RelayServer {
 public:
  // Starts the relay on a system-chosen loopback port with a short keep-alive setting. The real
  // address is taken from the output after "listening on " (13 characters).
  explicit RelayServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZL_BIN_DIR "/zephlark-relay", "--listen", "127.0.0.1:0",
                                     "--keepalive", "0.05"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = zl::testing::Process::Start(argv);
    EXPECT_TRUE(proc_->WaitForOutput("\n", std::chrono::seconds(10))) << proc_->Err();
    auto out = proc_->Out();
    auto at = out.find("listening on ");
    EXPECT_NE(at, std::string::npos) << out;
    addr_ = out.substr(at + 13, out.find('\n', at) - at - 13);
  }
  // SIGTERM must lead to exit status 0 within ten seconds, so a relay that fails to stop cleanly
  // fails the test that used it.
  ~RelayServer() {
    proc_->Signal(SIGTERM);
    auto done = proc_->Wait(std::chrono::seconds(10));
    EXPECT_EQ(done.status, 0) << done.err;
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::unique_ptr<zl::testing::Process> proc_;
  std::string addr_;
};

TEST(RelayConnect, PairsTwoClientsAndCarriesTlsWithTheSenderAsServer) {
  RelayServer relay;
  const std::string room = RoomName("482913");
  Result<std::unique_ptr<TcpConn>> sender = fail(ErrorKind::kOther, "not run");
  // The sender joins first and blocks in Connect. The 200 ms sleep keeps it waiting through
  // keep-alive bytes before the receiver arrives.
  std::thread t([&] { sender = Connect(Context::Background(), relay.Addr(), room); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // waits through keep-alives
  auto receiver = Connect(Context::Background(), relay.Addr(), room);
  t.join();
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(receiver) << receiver.error().message();
  EXPECT_TRUE((*receiver)->readDeadline().isNever());

  auto serverCert = *state::GenerateCertificate();
  auto clientCert = *state::GenerateCertificate();
  auto serverCfg = *TlsConfig::New(serverCert);
  auto clientCfg = *TlsConfig::New(clientCert);
  Result<std::unique_ptr<TlsConn>> server = fail(ErrorKind::kOther, "not run");
  // Both handshakes must run at once, one per thread, because each blocks until the other side
  // answers.
  std::thread s([&] {
    server = TlsConn::Handshake(std::move(*sender), serverCfg, TlsRole::kServer,
                                Deadline::after(std::chrono::seconds(30)), Context::Background());
  });
  auto client =
      TlsConn::Handshake(std::move(*receiver), clientCfg, TlsRole::kClient,
                         Deadline::after(std::chrono::seconds(30)), Context::Background());
  s.join();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->PeerID(), *state::DeviceIDFromCert(serverCert));

  std::vector<std::uint8_t> data(3 * 1024 * 1024);
  // A period of 251 shares no factor with power-of-two buffer sizes, so a dropped, repeated or
  // reordered block changes the compared bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  // Three MiB exceeds what socket buffers hold, so the writer needs its own thread while the
  // client drains it.
  std::thread w([&] { EXPECT_TRUE((*server)->Write(data)); });
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(readFull(**client, got));
  w.join();
  EXPECT_TRUE(got == data);
  (*server)->Close();
  std::uint8_t b[1];
  auto end = (*client)->Read(b);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(RelayConnect, WaitingClientGetsKeepAlivesAndEndsWithItsContext) {
  RelayServer relay;
  // Raw view first: "ok", then 0x01 bytes while nobody else comes.
  auto raw = DialTcp(Context::Background(), relay.Addr(), Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(raw);
  // The raw exchange shows the relay's side of waiting: ok, then keep-alive bytes while the room
  // stays empty.
  ASSERT_TRUE(writeFrame(**raw, "room:lonely"));
  (*raw)->SetReadDeadline(Deadline::after(std::chrono::seconds(5)));
  ASSERT_EQ(*readFrame(**raw), "ok");
  std::uint8_t b[8];
  auto n = (*raw)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(b[0], kKeepAlive);

  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  // Cancelling after 300 ms must end Connect with the context's own error, well inside the
  // two-second bound.
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  auto start = Clock::now();
  auto r = Connect(ctx, relay.Addr(), "silent");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(RelayConnect, RelayRefusalsReachTheClient) {
  RelayServer relay;
  const std::string room = "busy";
  Result<std::unique_ptr<TcpConn>> a = fail(ErrorKind::kOther, "not run");
  std::thread t([&] { a = Connect(Context::Background(), relay.Addr(), room); });
  auto b = Connect(Context::Background(), relay.Addr(), room);
  t.join();
  ASSERT_TRUE(a && b);
  auto third = Connect(Context::Background(), relay.Addr(), room);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "relay error: room full");

  auto raw = DialTcp(Context::Background(), relay.Addr(), Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(raw);
  // A zero length is invalid, and the relay answers it with an error frame rather than just
  // dropping the link.
  ASSERT_TRUE((*raw)->Write(bytes(std::string("\x00\x00\x00\x00", 4))));
  (*raw)->SetReadDeadline(Deadline::after(std::chrono::seconds(5)));
  EXPECT_EQ(*readFrame(**raw), "error:invalid frame length");

  auto empty = Connect(Context::Background(), relay.Addr(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "relay error: empty room name");
}

TEST(RelayConnect, PasswordProtectedRelayAsksForIt) {
  zl::testing::TempDir dir;
  // The raw client below sends the password without the trailing newline and is let in, so the
  // relay must ignore that newline.
  std::ofstream(dir / "pw") << "s3cret\n";
  RelayServer relay({"--password-file", (dir / "pw").string()});
  auto r = Connect(Context::Background(), relay.Addr(), RoomName("111111"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay requires password but none provided");

  // A client that knows the password gets in.
  auto raw = DialTcp(Context::Background(), relay.Addr(), Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(writeFrame(**raw, "auth:s3cret"));
  ASSERT_TRUE(writeFrame(**raw, "room:x"));
  (*raw)->SetReadDeadline(Deadline::after(std::chrono::seconds(5)));
  EXPECT_EQ(*readFrame(**raw), "ok");
}

}  // namespace
}  // namespace zl::net::relay
