/*
 * Encodes and decodes the file-transfer messages over a Reader and Writer. Writers build each
 * message in a vector or a fixed array and hand it to one Write, while WriteFileData makes two.
 * Readers take the type byte through detail::readType or SkipChunkAcks, compare it with the wanted
 * type, and copy the fixed-size body into a std::array before decoding big-endian fields at fixed
 * offsets. Body readers expect the caller to have consumed the type byte already, so any end of
 * stream they meet becomes unexpected EOF.
 */
#include "protocol/file_stream.h"

#include <array>

#include "base/format.h"
#include "protocol/encoding.h"
#include "protocol/peer_error.h"
#include "protocol/primitives.h"

namespace zl::protocol {

using detail::loadU32;
using detail::loadU64;
using detail::readInMessage;
using detail::storeU32;
using detail::storeU64;

namespace {

// Reads the fixed-size body of a reply after checking its type byte.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> readReply(Reader& in, std::uint8_t type, std::uint8_t want,
                                              std::string_view name) {
  // On a mismatch, the bytes after the type are left to checkPeerError, whose error is returned
  // instead of reading N body bytes.
  if (type != want) return fail(checkPeerError(type, in, name));
  std::array<std::uint8_t, N> body{};
  auto r = readInMessage(in, body);
  if (!r) return fail(std::move(r).error());
  return body;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> readReply(Reader& in, std::uint8_t want,
                                              std::string_view name) {
  // An EOF here passes unchanged, since no message has begun yet.
  auto type = detail::readType(in);
  if (!type) return fail(std::move(type).error());
  return readReply<N>(in, *type, want, name);
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> readReplyDrain(Reader& in, std::uint8_t want,
                                                   std::string_view name) {
  // ChunkAcks the receiver sent while data flowed are skipped, and the first other type byte is
  // checked against `want`.
  auto type = SkipChunkAcks(in);
  if (!type) return fail(std::move(type).error());
  return readReply<N>(in, *type, want, name);
}

// For callers whose dispatcher already consumed the type byte; N is the body length without it.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> readFixedBody(Reader& in) {
  std::array<std::uint8_t, N> body{};
  auto r = readInMessage(in, body);
  if (!r) return fail(std::move(r).error());
  return body;
}

// Body layout: the action byte at 0, then the big-endian offset in bytes 1 to 8, 9 bytes in all.
FileAck decodeFileAck(const std::array<std::uint8_t, 9>& b) {
  return FileAck{b[0], static_cast<std::int64_t>(loadU64(b.data() + 1))};
}

// Body layout: the u32 file count at 0, then the u64 byte count at 4, 12 bytes in all.
TransferAck decodeTransferAck(const std::array<std::uint8_t, 12>& b) {
  return TransferAck{static_cast<std::int32_t>(loadU32(b.data())),
                     static_cast<std::int64_t>(loadU64(b.data() + 4))};
}

Result<std::int32_t> readFileDataLength(Reader& in) {
  std::array<std::uint8_t, 4> len{};
  auto r = readInMessage(in, len);
  if (!r) return fail(std::move(r).error());
  // The u32 is read as signed, so lengths of 2^31 or more become negative (0xFFFFFFFF gives -1)
  // and are refused by the next check.
  auto n = static_cast<std::int32_t>(loadU32(len.data()));
  if (n < 0) return fail(ErrorKind::kOther, Sprintf("invalid file data length: %d", n));
  // Both limits are checked before readBody sizes the buffer.
  if (n > kMaxFileDataLength) {
    return fail(ErrorKind::kOther, Sprintf("file data too large: %d > %d", n, kMaxFileDataLength));
  }
  return n;
}

template <typename Buffer>
Result<std::uint8_t> readFileDataInto(Reader& in, Buffer& payload) {
  auto type = detail::readType(in);
  if (!type) return fail(std::move(type).error());
  // Another type, such as FileEnd, ends the data; only its type byte has been consumed.
  if (*type != kMsgFileData) {
    payload.resize(0);
    return type;
  }
  auto n = readFileDataLength(in);
  if (!n) return fail(std::move(n).error());
  // The buffer grows stepwise: with an empty vector and n = 1 MiB, the sizes go 64 KiB, 128 KiB,
  // 256 KiB, 512 KiB, then 1 MiB.
  auto r = detail::readBody(in, static_cast<std::size_t>(*n), payload);
  if (!r) return fail(std::move(r).error());
  return type;
}

}  // namespace

Result<void> WriteFileStart(Writer& out, const FileStart& start) {
  std::vector<std::uint8_t> buf;
  // One type byte, a 2-byte length, the path, then 28 fixed bytes (two i64, one u32, two i32), so
  // one allocation holds the whole message.
  buf.reserve(1 + 2 + start.Path.size() + 28);
  detail::Encoder enc(buf);
  enc.u8(kMsgFileStart);
  auto ok = enc.string(start.Path);
  // A path too long for the u16 length fails here, before anything reaches `out`.
  if (!ok) return ok;
  enc.i64(start.Size);
  enc.i64(start.ModTime);
  enc.u32(start.Permissions);
  enc.i32(start.Index);
  enc.i32(start.Total);
  return out.Write(buf);
}

Result<FileStart> readFileStartBody(Reader& in) {
  FileStart s;
  auto path = readString(in);
  if (!path) {
    // The type byte is already read, so even an EOF before the path lies inside a message.
    if (path.error().is(ErrorKind::kEof)) return fail(unexpectedEofError());
    return fail(std::move(path).error());
  }
  s.Path = std::move(*path);
  auto b = readFixedBody<28>(in);
  if (!b) return fail(std::move(b).error());
  // Fixed offsets: size at 0, mtime at 8, permissions at 16, index at 20, total at 24.
  s.Size = static_cast<std::int64_t>(loadU64(b->data()));
  s.ModTime = static_cast<std::int64_t>(loadU64(b->data() + 8));
  s.Permissions = loadU32(b->data() + 16);
  s.Index = static_cast<std::int32_t>(loadU32(b->data() + 20));
  s.Total = static_cast<std::int32_t>(loadU32(b->data() + 24));
  return s;
}

Result<void> WriteFileAck(Writer& out, const FileAck& ack) {
  // Ten bytes: type, action, then the offset at 2; the reader's 9-byte body leaves out the type.
  std::array<std::uint8_t, 10> b{kMsgFileAck, ack.Action};
  storeU64(b.data() + 2, static_cast<std::uint64_t>(ack.Offset));
  return out.Write(b);
}

Result<FileAck> ReadFileAck(Reader& in) {
  auto b = readReply<9>(in, kMsgFileAck, "FileAck");
  if (!b) return fail(std::move(b).error());
  return decodeFileAck(*b);
}

Result<FileAck> ReadFileAckDrain(Reader& in) {
  auto b = readReplyDrain<9>(in, kMsgFileAck, "FileAck");
  if (!b) return fail(std::move(b).error());
  return decodeFileAck(*b);
}

Result<void> WriteFileData(Writer& out, std::span<const std::uint8_t> payload) {
  // The same limit the reader enforces, checked before anything is written.
  if (payload.size() > static_cast<std::size_t>(kMaxFileDataLength)) {
    return fail(ErrorKind::kOther,
                Sprintf("file data too large: %d > %d", payload.size(), kMaxFileDataLength));
  }
  std::array<std::uint8_t, kFileDataHeaderSize> header{kMsgFileData};
  storeU32(header.data() + 1, static_cast<std::uint32_t>(payload.size()));
  auto r = out.Write(header);
  // An empty payload makes a header-only message, so the second write is skipped; if the header
  // write fails, the payload is not sent.
  if (!r || payload.empty()) return r;
  return out.Write(payload);
}

Result<void> WriteFileDataFrame(Writer& out, std::span<std::uint8_t> frame) {
  // The frame must hold the header: a frame of exactly 5 bytes sends an empty payload, and one of
  // 5 bytes plus 1 MiB sends a 1 MiB chunk.
  if (frame.size() < kFileDataHeaderSize ||
      frame.size() - kFileDataHeaderSize > static_cast<std::size_t>(kMaxFileDataLength)) {
    return fail(ErrorKind::kOther, Sprintf("invalid file data frame: %d bytes", frame.size()));
  }
  frame[0] = kMsgFileData;
  // The length excludes the 5 header bytes.
  storeU32(frame.data() + 1, static_cast<std::uint32_t>(frame.size() - kFileDataHeaderSize));
  return out.Write(frame);
}

Result<std::uint8_t> ReadFileDataInto(Reader& in, std::vector<std::uint8_t>& payload) {
  return readFileDataInto(in, payload);
}

Result<std::uint8_t> ReadFileDataInto(Reader& in, AlignedBuffer& payload) {
  return readFileDataInto(in, payload);
}

Result<FileDataMsg> ReadFileData(Reader& in) {
  FileDataMsg msg;
  // A fresh vector is filled on each call; ReadFileDataInto with a caller's buffer avoids that
  // allocation.
  auto type = ReadFileDataInto(in, msg.Payload);
  if (!type) return fail(std::move(type).error());
  msg.Type = *type;
  return msg;
}

Result<void> WriteFileEnd(Writer& out, std::uint32_t checksum) {
  // Five bytes: the type, then the u32 checksum at 1.
  std::array<std::uint8_t, 5> b{kMsgFileEnd};
  storeU32(b.data() + 1, checksum);
  return out.Write(b);
}

Result<FileEnd> ReadFileEnd(Reader& in) {
  // Only the 4-byte checksum; the dispatcher has read the type.
  auto b = readFixedBody<4>(in);
  if (!b) return fail(std::move(b).error());
  return FileEnd{loadU32(b->data())};
}

Result<void> WriteChunkAck(Writer& out, std::int64_t bytesReceived) {
  std::array<std::uint8_t, 9> b{kMsgChunkAck};
  storeU64(b.data() + 1, static_cast<std::uint64_t>(bytesReceived));
  return out.Write(b);
}

Result<ChunkAck> ReadChunkAck(Reader& in) {
  // Any type other than ChunkAck goes through checkPeerError.
  auto b = readReply<8>(in, kMsgChunkAck, "ChunkAck");
  if (!b) return fail(std::move(b).error());
  return ChunkAck{static_cast<std::int64_t>(loadU64(b->data()))};
}

Result<void> WriteTransferComplete(Writer& out, const TransferComplete& complete) {
  // 21 bytes: type, u32 file count at 1, u64 bytes at 5, u64 duration at 13; the reader takes the
  // 20 after the type.
  std::array<std::uint8_t, 21> b{kMsgTransferComplete};
  storeU32(b.data() + 1, static_cast<std::uint32_t>(complete.FilesTransferred));
  storeU64(b.data() + 5, static_cast<std::uint64_t>(complete.BytesTransferred));
  storeU64(b.data() + 13, static_cast<std::uint64_t>(complete.Duration));
  return out.Write(b);
}

Result<TransferComplete> ReadTransferComplete(Reader& in) {
  auto b = readFixedBody<20>(in);
  if (!b) return fail(std::move(b).error());
  return TransferComplete{static_cast<std::int32_t>(loadU32(b->data())),
                          static_cast<std::int64_t>(loadU64(b->data() + 4)),
                          static_cast<std::int64_t>(loadU64(b->data() + 12))};
}

Result<void> WriteTransferAck(Writer& out, const TransferAck& ack) {
  // 13 bytes: type, u32 file count at 1, u64 byte count at 5.
  std::array<std::uint8_t, 13> b{kMsgTransferAck};
  storeU32(b.data() + 1, static_cast<std::uint32_t>(ack.FilesReceived));
  storeU64(b.data() + 5, static_cast<std::uint64_t>(ack.BytesReceived));
  return out.Write(b);
}

Result<TransferAck> ReadTransferAck(Reader& in) {
  auto b = readReply<12>(in, kMsgTransferAck, "TransferAck");
  if (!b) return fail(std::move(b).error());
  return decodeTransferAck(*b);
}

Result<TransferAck> ReadTransferAckDrain(Reader& in) {
  // Used when ChunkAcks may still be in flight ahead of the TransferAck.
  auto b = readReplyDrain<12>(in, kMsgTransferAck, "TransferAck");
  if (!b) return fail(std::move(b).error());
  return decodeTransferAck(*b);
}

}  // namespace zl::protocol
