// The first two messages of a transfer: the sender's Manifest and the receiver's ManifestAck.
// Both travel as type byte, u32 length N and N bytes of one gzip stream (level 1) holding the
// body.
//
// Limits on what a reader accepts: N at most kMaxManifestCompressed (256 MiB), the body at
// most kMaxManifestBody (1 GiB) once decompressed, and every count at most what the rest of
// the body could hold. N is read in steps, so a length that lies on a short stream costs only
// the bytes that actually arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::protocol {

inline constexpr std::uint32_t kMaxManifestCompressed = 256u << 20;
inline constexpr std::size_t kMaxManifestBody = std::size_t{1} << 30;

// Everything the sender is about to send.
struct Manifest {
  std::uint8_t Version = 8;      // the sender's protocol generation; receivers do not check it
  std::int32_t TotalFiles = 0;   // entries that are not directories
  std::int64_t TotalSize = 0;    // bytes of all files
  std::string Hostname;          // may be empty
  std::vector<FileEntry> Files;  // files and directories in scan order

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ResumeInfo {
  std::string Path;
  std::int64_t Offset = 0;  // bytes already present

  friend bool operator==(const ResumeInfo&, const ResumeInfo&) = default;
};

// The receiver's answer. This system's receiver sends only its Hostname; the codec carries
// every field.
struct ManifestAck {
  std::vector<std::string> NeedFiles;
  std::vector<std::string> SkippedFiles;
  std::int64_t SkippedSize = 0;
  std::vector<ResumeInfo> ResumeFiles;
  std::string Hostname;

  friend bool operator==(const ManifestAck&, const ManifestAck&) = default;
};

// Sizes of the manifest body before and after compression, for the sender's log.
struct ManifestSizes {
  std::size_t Raw = 0;
  std::size_t Compressed = 0;
};

// Encodes, compresses and writes the manifest in one write. Nothing reaches the link when
// encoding fails (a string longer than 65535 bytes, more than 2^31-1 entries, a body over
// kMaxManifestBody).
[[nodiscard]] Result<ManifestSizes> WriteManifest(Writer& out, const Manifest& manifest);
// Reads type 1 and the manifest. Errors: checkPeerError with "Manifest";
// "manifest too large: %d > %d"; "gzip decompress manifest: %w" when the bytes are not gzip;
// "read decompressed manifest: %w" when the gzip stream is corrupt or truncated; the first
// missing body field's read error; "invalid manifest entry count: %d".
[[nodiscard]] Result<Manifest> ReadManifest(Reader& in);

[[nodiscard]] Result<void> WriteManifestAck(Writer& out, const ManifestAck& ack);
// As ReadManifest, with "ManifestAck" and "manifest ack" in the texts.
[[nodiscard]] Result<ManifestAck> ReadManifestAck(Reader& in);

}  // namespace zl::protocol
