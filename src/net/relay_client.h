// The client side of a relay meeting: length-framed control texts, the room handshake, and the
// room name derived from the pairing code. After "paired" the TCP stream is a plain pipe to the
// partner, and the callers run TLS over it (the sender as server).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "net/tcp.h"

namespace zl::net::relay {

// Largest control text either side may send.
inline constexpr std::uint32_t kMaxFrame = 4096;
// A byte the relay may send between frames to keep an idle link open.
inline constexpr std::uint8_t kKeepAlive = 0x01;

// The first 16 bytes of SHA-256(code) as 32 lowercase hex digits.
std::string RoomName(std::string_view code);

// Writes one frame: a 4-byte big-endian length, then the payload (two writes). Payloads over
// kMaxFrame fail with "frame too large: %d > 4096" before anything is written.
[[nodiscard]] Result<void> writeFrame(Writer& w, std::string_view payload);
// Reads one frame, skipping keep-alive bytes before it. A length of 0 or over kMaxFrame fails
// with "invalid frame length: %d" before the body is read. Never reads past the frame.
[[nodiscard]] Result<std::string> readFrame(Reader& r);

// Joins `room` on the relay at `addr` ("host:port") and waits for the partner. Returns the raw
// TCP stream once the relay says "paired", with no deadlines set. Waits without an overall limit
// until paired, refused, disconnected or `ctx` ends (the context's error, at once). Every error
// text of the handshake is one of: "dial relay %s: %w", "send room frame: %w", "read response:
// %w", "relay requires password but none provided", "relay error: %s", "unexpected response:
// %s", "waiting for pair: %w".
[[nodiscard]] Result<std::unique_ptr<TcpConn>> Connect(const Ctx& ctx, std::string_view addr,
                                                       std::string_view room);

}  // namespace zl::net::relay
