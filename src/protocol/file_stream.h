// Messages that move one large file and close a transfer: FileStart, FileAck, FileData,
// FileEnd, ChunkAck, TransferComplete and TransferAck.
//
// Reply readers (Read<Reply>) read and check the type byte themselves; on another type they
// return checkPeerError's error. The *Drain readers first skip pending ChunkAcks. Body readers
// (readFileStartBody, ReadFileEnd, ReadTransferComplete) are called after the receiver's
// dispatcher has read the type byte. A stream that ends inside a message gives
// "unexpected EOF"; other link errors are returned unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/aligned_buffer.h"
#include "base/io.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::protocol {

// FileData payloads are at most this long; a reader refuses a longer (or negative) length
// with "invalid file data length: %d" before it allocates anything. The sender's chunks are
// 1 MiB.
inline constexpr std::int32_t kMaxFileDataLength = 16 << 20;
// Type byte plus u32 length in front of every FileData payload.
inline constexpr std::size_t kFileDataHeaderSize = 5;

struct FileStart {
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;
  std::uint32_t Permissions = 0;
  std::int32_t Index = 0;  // position among the files sent, from 1
  std::int32_t Total = 0;  // number of files to be sent

  friend bool operator==(const FileStart&, const FileStart&) = default;
};

enum FileAction : std::uint8_t {
  kActionAccept = 0,  // send the whole file
  kActionSkip = 1,    // do not send it
  kActionResume = 2,  // send from Offset
};

struct FileAck {
  std::uint8_t Action = kActionAccept;  // a FileAction; other values are passed through
  std::int64_t Offset = 0;              // meaningful with kActionResume, 0 otherwise

  friend bool operator==(const FileAck&, const FileAck&) = default;
};

struct FileEnd {
  std::uint32_t Checksum = 0;  // CRC-32 of this stream's payload bytes
};

struct ChunkAck {
  std::int64_t BytesReceived = 0;
};

struct TransferComplete {
  std::int32_t FilesTransferred = 0;
  std::int64_t BytesTransferred = 0;
  std::int64_t Duration = 0;  // milliseconds

  friend bool operator==(const TransferComplete&, const TransferComplete&) = default;
};

struct TransferAck {
  std::int32_t FilesReceived = 0;
  std::int64_t BytesReceived = 0;

  friend bool operator==(const TransferAck&, const TransferAck&) = default;
};

// One message read by ReadFileData: the type byte, and the payload when it is 4.
struct FileDataMsg {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Payload;
};

[[nodiscard]] Result<void> WriteFileStart(Writer& out, const FileStart& start);
[[nodiscard]] Result<FileStart> readFileStartBody(Reader& in);

[[nodiscard]] Result<void> WriteFileAck(Writer& out, const FileAck& ack);
[[nodiscard]] Result<FileAck> ReadFileAck(Reader& in);
[[nodiscard]] Result<FileAck> ReadFileAckDrain(Reader& in);

// Writes the 5-byte header in one write and `payload` in a second; allocates nothing.
// Refuses a payload longer than kMaxFileDataLength.
[[nodiscard]] Result<void> WriteFileData(Writer& out, std::span<const std::uint8_t> payload);
// One-write form for the hot path: `frame` holds kFileDataHeaderSize free bytes followed by
// the payload; the header is filled in place and the whole frame written at once.
[[nodiscard]] Result<void> WriteFileDataFrame(Writer& out, std::span<std::uint8_t> frame);

// Reads a type byte; for type 4 also the length and the payload. Any other type is returned
// at once with an empty payload and the rest of that message left in the stream (the caller
// reads a FileEnd body, an error message, or reports the type).
[[nodiscard]] Result<FileDataMsg> ReadFileData(Reader& in);
// As ReadFileData, but the payload goes into `payload`, which is resized to the payload length
// (0 for other types) and keeps its capacity, so one buffer serves a whole file without
// further allocation. Returns the type byte.
[[nodiscard]] Result<std::uint8_t> ReadFileDataInto(Reader& in, std::vector<std::uint8_t>& payload);
// The same into a page-aligned buffer, which direct I/O can write from as it stands. The
// buffer grows only as bytes arrive, as above.
[[nodiscard]] Result<std::uint8_t> ReadFileDataInto(Reader& in, AlignedBuffer& payload);

[[nodiscard]] Result<void> WriteFileEnd(Writer& out, std::uint32_t checksum);
[[nodiscard]] Result<FileEnd> ReadFileEnd(Reader& in);

[[nodiscard]] Result<void> WriteChunkAck(Writer& out, std::int64_t bytesReceived);
[[nodiscard]] Result<ChunkAck> ReadChunkAck(Reader& in);

[[nodiscard]] Result<void> WriteTransferComplete(Writer& out, const TransferComplete& complete);
[[nodiscard]] Result<TransferComplete> ReadTransferComplete(Reader& in);

[[nodiscard]] Result<void> WriteTransferAck(Writer& out, const TransferAck& ack);
[[nodiscard]] Result<TransferAck> ReadTransferAck(Reader& in);
[[nodiscard]] Result<TransferAck> ReadTransferAckDrain(Reader& in);

}  // namespace zl::protocol
