// Message types of the transfer protocol and the records every message shares.
//
// A message is a type byte followed by its fields, back to back: big-endian integers, booleans
// as one byte (true only when the byte is 1), strings as a u16 byte length plus UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zl::protocol {

// The first byte of every message. Values not listed here are not used on the link.
enum MessageType : std::uint8_t {
  kMsgManifest = 1,
  kMsgManifestAck = 2,
  kMsgFileStart = 3,
  kMsgFileData = 4,
  kMsgFileEnd = 5,
  kMsgTransferComplete = 6,
  kMsgTransferAck = 7,
  kMsgFileAck = 8,
  kMsgError = 10,
  kMsgChunkAck = 25,
  kMsgSmallFileBatch = 30,
  kMsgSmallFileQuery = 31,
  kMsgSmallFileQueryAck = 32,
};

// One file or directory of a manifest. On the link: Path (string), Size (i64), ModTime (i64),
// Permissions (u32), IsDir (bool) - 23 bytes plus the path.
struct FileEntry {
  std::string Path;               // relative to the sent root, "/" between components
  std::int64_t Size = 0;          // bytes; 0 for a directory
  std::int64_t ModTime = 0;       // Unix seconds
  std::uint32_t Permissions = 0;  // mode & 0777
  bool IsDir = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The error message (type 10) either side sends before it gives up. Readers ignore Code.
struct ErrorMsg {
  std::uint8_t Code = 1;  // the only code sent is 1
  std::string Message;    // the reason shown to the peer's user, e.g. "sender cancelled"

  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};

// Longest string the u16 length prefix can carry. Writers refuse longer texts.
inline constexpr std::size_t kMaxStringLength = 65535;

}  // namespace zl::protocol
