/*
 * Encodes and decodes the two shared field types, a u16-length string and a file entry (path,
 * Size, ModTime, Permissions, IsDir). Each writer builds its bytes in a buffer so they go out in a
 * single Write.
 */
#include "protocol/primitives.h"

#include <array>
#include <vector>

#include "protocol/encoding.h"

namespace zl::protocol {

using detail::Encoder;
using detail::loadU16;
using detail::loadU32;
using detail::loadU64;

Result<void> writeString(Writer& out, std::string_view text) {
  std::vector<std::uint8_t> buf;
  buf.reserve(2 + text.size());
  auto ok = Encoder(buf).string(text);
  if (!ok) return ok;
  return out.Write(buf);
}

Result<std::string> readString(Reader& in) {
  std::array<std::uint8_t, 2> len{};
  // Uses readFull for the length, so a stream that ends cleanly here keeps its own EOF error.
  auto r = readFull(in, len);
  if (!r) return fail(std::move(r).error());
  std::string s(loadU16(len.data()), '\0');
  // An empty string reads no body bytes.
  if (!s.empty()) {
    auto body =
        detail::readInMessage(in, std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    if (!body) return fail(std::move(body).error());
  }
  return s;
}

Result<void> writeFileEntry(Writer& out, const FileEntry& entry) {
  std::vector<std::uint8_t> buf;
  buf.reserve(2 + entry.Path.size() + 21);
  Encoder enc(buf);
  auto ok = enc.string(entry.Path);
  if (!ok) return ok;
  enc.i64(entry.Size);
  enc.i64(entry.ModTime);
  enc.u32(entry.Permissions);
  enc.boolean(entry.IsDir);
  return out.Write(buf);
}

Result<FileEntry> readFileEntry(Reader& in) {
  FileEntry e;
  auto path = readString(in);
  if (!path) return fail(std::move(path).error());
  e.Path = std::move(*path);
  // Size 8 + ModTime 8 + Permissions 4 + IsDir 1 = 21 bytes after the path.
  std::array<std::uint8_t, 21> f{};
  auto r = detail::readInMessage(in, f);
  if (!r) return fail(std::move(r).error());
  e.Size = static_cast<std::int64_t>(loadU64(f.data()));
  e.ModTime = static_cast<std::int64_t>(loadU64(f.data() + 8));
  e.Permissions = loadU32(f.data() + 16);
  // Only the byte value 1 reads as a directory.
  e.IsDir = f[20] == 1;
  return e;
}

}  // namespace zl::protocol
