/*
 * Joins a relay room over a length-prefixed frame protocol. RoomName hashes a shared code into the
 * room name. Connect dials the relay, sends "room:<name>" with writeFrame and reads the answer
 * with readFrame. It then waits in passes until the relay reports "paired", and returns the TCP
 * connection with its deadlines cleared. readFrame skips single keep-alive bytes between frames.
 */
#include "net/relay_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include "base/format.h"

namespace zl::net::relay {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kKeepAlivePeriod = std::chrono::seconds(15);
constexpr auto kControlTimeout = std::chrono::seconds(30);
// One pass of the wait for the partner; a silent pass is not an error.
constexpr auto kWaitPass = std::chrono::seconds(15);
// 1 MiB send and receive buffers for relayed connections.
constexpr int kSocketBuffer = 1024 * 1024;

void tune(TcpConn& conn) {
  setKeepAlive(conn.fd(), kKeepAlivePeriod);
  int on = 1;
  setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

}  // namespace

std::string RoomName(std::string_view code) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // The first 16 of the 32 digest bytes, two lowercase hex digits each, give a 32-character name;
  // a byte 0x3F yields "3f".
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

Result<void> writeFrame(Writer& w, std::string_view payload) {
  if (payload.size() > kMaxFrame) {
    return fail(ErrorKind::kOther, Sprintf("frame too large: %d > %d", payload.size(), kMaxFrame));
  }
  auto n = static_cast<std::uint32_t>(payload.size());
  // Four-byte big-endian length: a 300-byte payload gets the header 00 00 01 2C.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = w.Write(header); !r) return r;
  return w.Write(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Result<std::string> readFrame(Reader& r) {
  std::uint8_t header[4];
  // Keep-alive bytes are consumed one at a time; an end of stream here, between frames, is
  // returned as the reader's own error.
  do {
    auto got = readFull(r, std::span(header, 1));
    if (!got) return fail(got.error());
  } while (header[0] == kKeepAlive);
  if (auto got = readFull(r, std::span(header + 1, 3)); !got) {
    // An end of stream inside a frame becomes an unexpected-EOF error.
    return fail(got.error().is(ErrorKind::kEof) ? unexpectedEofError() : got.error());
  }
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | header[3];
  // Zero-length and oversized frames are refused before any payload buffer is allocated.
  if (n == 0 || n > kMaxFrame) {
    return fail(ErrorKind::kOther,
                Sprintf("invalid frame length: %d", static_cast<std::int64_t>(n)));
  }
  std::string payload(n, '\0');
  if (auto got = readFull(r, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), n)); !got) {
    return fail(got.error().is(ErrorKind::kEof) ? unexpectedEofError() : got.error());
  }
  return payload;
}

Result<std::unique_ptr<TcpConn>> Connect(const Ctx& ctx, std::string_view addr,
                                         std::string_view room) {
  auto dialed = DialTcp(ctx, addr, Deadline::after(kDialTimeout));
  if (!dialed) return fail(dialed.error().wrap(Sprintf("dial relay %s", addr)));
  std::unique_ptr<TcpConn> conn = std::move(*dialed);
  tune(*conn);
  // A cancelled caller stops waiting at once: closing the socket wakes the blocked read.
  TcpConn* raw = conn.get();
  auto wake = ctx->onDone([raw] { raw->Close(); });
  // Every failure closes the socket, and an ended context's error takes precedence over the I/O
  // error that its own closing of the socket may have caused.
  auto failWith = [&ctx, &conn](Error e) -> Result<std::unique_ptr<TcpConn>> {
    conn->Close();
    if (auto c = ctx->err()) return fail(*c);
    return fail(std::move(e));
  };

  // The room frame and the relay's answer are each bounded by the 30 s control timeout.
  conn->SetWriteDeadline(Deadline::after(kControlTimeout));
  if (auto w = writeFrame(*conn, "room:" + std::string(room)); !w) {
    return failWith(w.error().wrap("send room frame"));
  }
  conn->SetReadDeadline(Deadline::after(kControlTimeout));
  auto resp = readFrame(*conn);
  if (!resp) return failWith(resp.error().wrap("read response"));
  if (*resp == "auth-required") {
    return failWith(Error(ErrorKind::kOther, "relay requires password but none provided"));
  }
  if (resp->starts_with("error:")) {
    return failWith(Error(ErrorKind::kOther, Sprintf("relay error: %s", resp->substr(6))));
  }
  if (*resp != "ok") {
    return failWith(Error(ErrorKind::kOther, Sprintf("unexpected response: %s", *resp)));
  }

  for (;;) {
    if (auto c = ctx->err()) return failWith(*c);
    conn->SetReadDeadline(Deadline::after(kWaitPass));
    auto msg = readFrame(*conn);
    if (!msg) {
      // A 15 s pass with no frame only loops back to check the context and wait again, so only the
      // context limits the wait for a partner.
      if (msg.error().is(ErrorKind::kTimeout)) continue;
      return failWith(msg.error().wrap("waiting for pair"));
    }
    if (*msg == "paired") {
      // The close-on-cancel hook is released before the connection is handed out; the context is
      // checked again because it may have ended, closing the socket, just before.
      wake.reset();
      if (auto c = ctx->err()) return failWith(*c);
      // The control and wait deadlines are cleared so that they do not cut off the caller's later
      // use of the connection.
      conn->SetDeadline(Deadline::never());
      return conn;
    }
    if (msg->starts_with("error:")) {
      return failWith(Error(ErrorKind::kOther, Sprintf("relay error: %s", msg->substr(6))));
    }
  }
}

}  // namespace zl::net::relay
