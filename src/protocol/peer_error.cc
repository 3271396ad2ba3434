/*
 * Sends and reads the type 10 error message (a code byte, then a u16-length string), lets reply
 * readers turn an unexpected type byte into an Error, and discards ChunkAck messages that arrive
 * ahead of a reply.
 */
#include "protocol/peer_error.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "protocol/encoding.h"
#include "protocol/primitives.h"

namespace zl::protocol {

Result<void> WriteError(Writer& out, const ErrorMsg& msg) {
  std::vector<std::uint8_t> buf;
  buf.reserve(4 + msg.Message.size());
  detail::Encoder enc(buf);
  enc.u8(kMsgError);
  enc.u8(msg.Code);
  auto ok = enc.string(msg.Message);
  if (!ok) return ok;
  return out.Write(buf);
}

Result<ErrorMsg> ReadError(Reader& in) {
  ErrorMsg msg;
  auto r = detail::readInMessage(in, std::span(&msg.Code, 1));
  if (!r) return fail(std::move(r).error());
  auto text = readString(in);
  if (!text) {
    // The code byte was already read, so a stream ending before the text's length is an unexpected
    // EOF rather than a clean one.
    if (text.error().is(ErrorKind::kEof)) return fail(unexpectedEofError());
    return fail(std::move(text).error());
  }
  msg.Message = std::move(*text);
  return msg;
}

Error checkPeerError(std::uint8_t type, Reader& in, std::string_view expectedName) {
  if (type == kMsgError) {
    auto msg = ReadError(in);
    if (!msg) return Error(ErrorKind::kOther, "peer disconnected (failed to read details)");
    return Error(ErrorKind::kPeer, std::move(msg->Message));
  }
  return Error(ErrorKind::kOther, Sprintf("expected %s, got type %d", expectedName, int{type}));
}

Result<std::uint8_t> SkipChunkAcks(Reader& in) {
  for (;;) {
    auto type = detail::readType(in);
    // Returns both read errors and the first type that is not a ChunkAck.
    if (!type || *type != kMsgChunkAck) return type;
    std::array<std::uint8_t, 8> value{};
    auto r = detail::readInMessage(in, value);
    if (!r) return fail(std::move(r).error());
  }
}

}  // namespace zl::protocol
