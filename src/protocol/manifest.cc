/*
 * Encodes the sender's Manifest and the receiver's ManifestAck as field-by-field bodies,
 * compresses each body as one level-1 gzip stream, and frames it as a type byte, a big-endian u32
 * stream length and the stream; the readers undo these steps in reverse. writeCompressed and
 * readCompressed hold the framing and size limits for both messages, and a Kind supplies the type
 * byte and the error wording. An Encoder writes each body and a Decoder reads it back in the same
 * field order, so a message's writer and reader must change together.
 */
#include "protocol/manifest.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/format.h"
#include "protocol/encoding.h"
#include "protocol/peer_error.h"

namespace zl::protocol {

using detail::Decoder;
using detail::Encoder;

namespace {

// Deflate cannot expand data by more than about 1032 to 1, so a gzip stream of N bytes whose
// trailer claims a larger size is lying; refusing it keeps a tiny message from reserving a
// large buffer.
constexpr std::size_t kMaxInflateRatio = 1032;
constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kGzipTrailerSize = 8;
// 2 bytes of u16 path length, then Size 8, ModTime 8, Permissions 4 and IsDir 1: 2 + 8 + 8 + 4 + 1
// = 23.
constexpr std::size_t kFileEntryMinSize = 23;  // empty path, the fixed fields
// The u16 length prefix alone, which is all an empty string takes.
constexpr std::size_t kStringMinSize = 2;
// An empty path (2 bytes) plus the i64 Offset (8).
constexpr std::size_t kResumeInfoMinSize = 10;
// Lists are reserved up to this many items; beyond it they grow as entries actually decode.
constexpr std::size_t kMaxReserve = 65536;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What the two messages differ in: type byte, the name in reply errors, the noun in texts.
struct Kind {
  std::uint8_t type;
  std::string_view name;  // "Manifest"
  std::string_view noun;  // "manifest"
};
constexpr Kind kManifestKind{kMsgManifest, "Manifest", "manifest"};
constexpr Kind kAckKind{kMsgManifestAck, "ManifestAck", "manifest ack"};

// Compresses `body` and writes type, length and the gzip stream in one write.
Result<ManifestSizes> writeCompressed(Writer& out, const Kind& kind,
                                      std::span<const std::uint8_t> body) {
  // Checked before compressing, so an oversized body is refused without any work or output.
  if (body.size() > kMaxManifestBody) {
    return fail(ErrorKind::kOther,
                Sprintf("%s too large: %d > %d", kind.noun, body.size(), kMaxManifestBody));
  }
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(1));
  if (!c) return fail(ErrorKind::kOther, Sprintf("gzip compress %s: out of memory", kind.noun));
  // The bound is the largest stream this body can compress to. The buffer keeps 5 bytes in front
  // for the type and length, so the whole frame leaves in one Write.
  std::size_t bound = libdeflate_gzip_compress_bound(c.get(), body.size());
  std::vector<std::uint8_t> msg(5 + bound);
  std::size_t n =
      libdeflate_gzip_compress(c.get(), body.data(), body.size(), msg.data() + 5, bound);
  // A zero return means the output did not fit. A stream over kMaxManifestCompressed is refused
  // here because any reader would refuse its length.
  if (n == 0 || n > kMaxManifestCompressed) {
    return fail(ErrorKind::kOther, Sprintf("gzip compress %s: output too large", kind.noun));
  }
  msg[0] = kind.type;
  detail::storeU32(msg.data() + 1, static_cast<std::uint32_t>(n));
  msg.resize(5 + n);
  auto r = out.Write(msg);
  if (!r) return fail(std::move(r).error());
  // Raw is the body before compression and Compressed is the stream alone; neither counts the 5
  // frame bytes.
  return ManifestSizes{body.size(), n};
}

// Reads type, length and the gzip stream, and returns the decompressed body.
Result<std::vector<std::uint8_t>> readCompressed(Reader& in, const Kind& kind) {
  auto type = detail::readType(in);
  if (!type) return fail(std::move(type).error());
  // Any other type, including a peer's error message, becomes an error through checkPeerError,
  // which may read the rest of that message.
  if (*type != kind.type) return fail(checkPeerError(*type, in, kind.name));

  std::array<std::uint8_t, 4> len{};
  auto r = detail::readInMessage(in, len);
  if (!r) return fail(std::move(r).error());
  std::uint32_t n = detail::loadU32(len.data());
  // Refused before the body is read, so a huge claimed length reads no further bytes.
  if (n > kMaxManifestCompressed) {
    return fail(ErrorKind::kOther, Sprintf("%s too large: %d > %d", kind.noun, std::int64_t{n},
                                           kMaxManifestCompressed));
  }
  std::vector<std::uint8_t> gz;
  r = detail::readBody(in, n, gz);
  if (!r) return fail(std::move(r).error());

  auto headerError = [&](Error e) {
    return fail(e.wrap(Sprintf("gzip decompress %s", kind.noun)));
  };
  auto dataError = [&](Error e) {
    return fail(e.wrap(Sprintf("read decompressed %s", kind.noun)));
  };
  // A zero-length stream gives plain EOF, while one of 1 to 9 bytes gives unexpected EOF because
  // it ended inside the header.
  if (gz.empty()) return headerError(eofError());
  if (gz.size() < kGzipHeaderSize) return headerError(unexpectedEofError());
  // Gzip magic bytes and compression method 8 (deflate); the flags and the rest of the header are
  // left to libdeflate.
  if (gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) {
    return headerError(Error(ErrorKind::kOther, "gzip: invalid header"));
  }
  if (gz.size() < kGzipHeaderSize + kGzipTrailerSize) return dataError(unexpectedEofError());

  // The trailer's size field (little-endian, modulo 2^32) sizes the output buffer; the
  // decompressor checks it, and the CRC, against what the stream really holds.
  const std::uint8_t* t = gz.data() + gz.size() - 4;
  // Example: a trailer ending 13 00 00 00 gives size 19, the length of an empty manifest body.
  std::size_t size = std::size_t{t[0]} | (std::size_t{t[1]} << 8) | (std::size_t{t[2]} << 16) |
                     (std::size_t{t[3]} << 24);
  // Example: a trailer claiming 0x7fffffff gives "decompressed 2147483647 > 1073741824".
  if (size > kMaxManifestBody) {
    return fail(ErrorKind::kOther,
                Sprintf("%s too large: decompressed %d > %d", kind.noun, size, kMaxManifestBody));
  }
  // Example: a 40-byte stream allows at most 40 × 1032 = 41280 bytes, so a trailer claiming 1 <<
  // 29 is refused here even though it is under kMaxManifestBody.
  if (size > gz.size() * kMaxInflateRatio) {
    return dataError(Error(ErrorKind::kOther, "gzip: invalid size"));
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return dataError(Error(ErrorKind::kOther, "out of memory"));
  std::vector<std::uint8_t> body(size);
  std::size_t got = 0;
  auto res =
      libdeflate_gzip_decompress(d.get(), gz.data(), gz.size(), body.data(), body.size(), &got);
  // When given an actual-size pointer, libdeflate accepts output shorter than the buffer, so got
  // is also compared to size. A stream that inflates to fewer bytes than its trailer claims fails
  // here.
  if (res != LIBDEFLATE_SUCCESS || got != size) {
    return dataError(Error(ErrorKind::kOther, "gzip: invalid data or checksum"));
  }
  return body;
}

// Refuses a count that is negative or larger than the rest of the body could hold.
Result<std::size_t> checkCount(std::int32_t count, const Decoder& dec, std::size_t minItemSize,
                               std::string_view what) {
  // Dividing the remaining bytes, rather than multiplying the count, cannot overflow. Example:
  // with 23 bytes left and minItemSize 23, one entry fits, so a count of 2 is refused.
  if (count < 0 || static_cast<std::size_t>(count) > dec.remaining() / minItemSize) {
    return fail(ErrorKind::kOther, Sprintf("invalid %s count: %d", what, count));
  }
  return static_cast<std::size_t>(count);
}

// Reads an i32 count and then that many strings. NeedFiles and SkippedFiles share this layout.
Result<std::vector<std::string>> decodeStrings(Decoder& dec, std::string_view what) {
  auto raw = dec.i32();
  if (!raw) return fail(std::move(raw).error());
  auto count = checkCount(*raw, dec, kStringMinSize, what);
  if (!count) return fail(std::move(count).error());
  std::vector<std::string> out;
  // A count that passes checkCount can still be large; beyond kMaxReserve the vector grows only as
  // strings actually decode.
  out.reserve(std::min(*count, kMaxReserve));
  for (std::size_t i = 0; i < *count; ++i) {
    auto s = dec.string();
    if (!s) return fail(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<void> encodeStrings(Encoder& enc, const std::vector<std::string>& list,
                           std::string_view what) {
  if (list.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail(ErrorKind::kOther, Sprintf("too many %s: %d", what, list.size()));
  }
  enc.i32(static_cast<std::int32_t>(list.size()));
  for (const auto& s : list) {
    auto ok = enc.string(s);
    // The Encoder's error, for example a string too long for its u16 length, ends the encode
    // before anything is written.
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

Result<ManifestSizes> WriteManifest(Writer& out, const Manifest& m) {
  if (m.Files.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail(ErrorKind::kOther, Sprintf("too many manifest entries: %d", m.Files.size()));
  }
  std::vector<std::uint8_t> body;
  // 1 Version + 4 TotalFiles + 8 TotalSize + 2 Hostname length + 4 entry count = 19 fixed bytes;
  // each entry adds 23 plus its path.
  std::size_t estimate = 19 + m.Hostname.size();
  for (const auto& f : m.Files) estimate += kFileEntryMinSize + f.Path.size();
  body.reserve(std::min(estimate, kMaxManifestBody + 1));
  Encoder enc(body);
  enc.u8(m.Version);
  enc.i32(m.TotalFiles);
  enc.i64(m.TotalSize);
  auto ok = enc.string(m.Hostname);
  if (!ok) return fail(std::move(ok).error());
  enc.i32(static_cast<std::int32_t>(m.Files.size()));
  for (const auto& f : m.Files) {
    ok = enc.string(f.Path);
    if (!ok) return fail(std::move(ok).error());
    enc.i64(f.Size);
    enc.i64(f.ModTime);
    enc.u32(f.Permissions);
    enc.boolean(f.IsDir);
  }
  return writeCompressed(out, kManifestKind, body);
}

// Reads the fields in WriteManifest's order; the first missing field returns the Decoder's error
// unchanged.
Result<Manifest> ReadManifest(Reader& in) {
  auto body = readCompressed(in, kManifestKind);
  if (!body) return fail(std::move(body).error());
  Decoder dec(*body);
  Manifest m;
  auto version = dec.u8();
  if (!version) return fail(std::move(version).error());
  m.Version = *version;
  auto totalFiles = dec.i32();
  if (!totalFiles) return fail(std::move(totalFiles).error());
  m.TotalFiles = *totalFiles;
  auto totalSize = dec.i64();
  if (!totalSize) return fail(std::move(totalSize).error());
  m.TotalSize = *totalSize;
  auto host = dec.string();
  if (!host) return fail(std::move(host).error());
  m.Hostname = std::move(*host);
  auto raw = dec.i32();
  if (!raw) return fail(std::move(raw).error());
  auto count = checkCount(*raw, dec, kFileEntryMinSize, "manifest entry");
  if (!count) return fail(std::move(count).error());
  m.Files.reserve(std::min(*count, kMaxReserve));
  for (std::size_t i = 0; i < *count; ++i) {
    FileEntry e;
    auto path = dec.string();
    if (!path) return fail(std::move(path).error());
    e.Path = std::move(*path);
    // The count check guarantees the fixed fields are present.
    auto fixed = dec.bytes(kFileEntryMinSize - kStringMinSize);
    if (!fixed) return fail(std::move(fixed).error());
    // Within the 21-byte slice, Size is at offset 0, ModTime at 8, Permissions at 16 and IsDir at
    // 20.
    const std::uint8_t* p = fixed->data();
    e.Size = static_cast<std::int64_t>(detail::loadU64(p));
    e.ModTime = static_cast<std::int64_t>(detail::loadU64(p + 8));
    e.Permissions = detail::loadU32(p + 16);
    // Only the byte value 1 means a directory; any other value reads as false.
    e.IsDir = p[20] == 1;
    m.Files.push_back(std::move(e));
  }
  // Bytes left after the last entry are not checked and are ignored.
  return m;
}

// Body order: NeedFiles, SkippedFiles, SkippedSize, the resume list as an i32 count followed by
// Path and Offset pairs, then Hostname. ReadManifestAck reads the same order.
Result<void> WriteManifestAck(Writer& out, const ManifestAck& ack) {
  std::vector<std::uint8_t> body;
  Encoder enc(body);
  auto ok = encodeStrings(enc, ack.NeedFiles, "needed files");
  if (!ok) return ok;
  ok = encodeStrings(enc, ack.SkippedFiles, "skipped files");
  if (!ok) return ok;
  enc.i64(ack.SkippedSize);
  if (ack.ResumeFiles.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail(ErrorKind::kOther, Sprintf("too many resume files: %d", ack.ResumeFiles.size()));
  }
  enc.i32(static_cast<std::int32_t>(ack.ResumeFiles.size()));
  for (const auto& r : ack.ResumeFiles) {
    ok = enc.string(r.Path);
    if (!ok) return ok;
    enc.i64(r.Offset);
  }
  ok = enc.string(ack.Hostname);
  if (!ok) return ok;
  auto sizes = writeCompressed(out, kAckKind, body);
  if (!sizes) return fail(std::move(sizes).error());
  return {};
}

Result<ManifestAck> ReadManifestAck(Reader& in) {
  auto body = readCompressed(in, kAckKind);
  if (!body) return fail(std::move(body).error());
  Decoder dec(*body);
  ManifestAck ack;
  auto need = decodeStrings(dec, "manifest ack need");
  if (!need) return fail(std::move(need).error());
  ack.NeedFiles = std::move(*need);
  auto skipped = decodeStrings(dec, "manifest ack skipped");
  if (!skipped) return fail(std::move(skipped).error());
  ack.SkippedFiles = std::move(*skipped);
  auto skippedSize = dec.i64();
  if (!skippedSize) return fail(std::move(skippedSize).error());
  ack.SkippedSize = *skippedSize;
  auto raw = dec.i32();
  if (!raw) return fail(std::move(raw).error());
  auto count = checkCount(*raw, dec, kResumeInfoMinSize, "manifest ack resume");
  if (!count) return fail(std::move(count).error());
  ack.ResumeFiles.reserve(std::min(*count, kMaxReserve));
  for (std::size_t i = 0; i < *count; ++i) {
    ResumeInfo info;
    auto path = dec.string();
    if (!path) return fail(std::move(path).error());
    info.Path = std::move(*path);
    auto offset = dec.i64();
    if (!offset) return fail(std::move(offset).error());
    info.Offset = *offset;
    ack.ResumeFiles.push_back(std::move(info));
  }
  auto host = dec.string();
  if (!host) return fail(std::move(host).error());
  ack.Hostname = std::move(*host);
  return ack;
}

}  // namespace zl::protocol
