/*
 * Encodes the small-file exchange: a query listing path, Size and ModTime per file, an ack of u16
 * indices, and a batch carrying several files' metadata and data under one CRC32.
 * SmallFileBatchBuilder assembles a batch in one growing buffer. For each file, begin() writes the
 * metadata, room() and commit() append data, and end() patches in the Size or cancel() drops the
 * entry. write() then fills in count, CRC and payload length before a single Write.
 * ReadSmallFileBatchInto checks length and CRC before decoding, and ReadSmallFileBatch copies the
 * decoded entries into owned vectors.
 */
#include "protocol/small_files.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "protocol/crc32.h"
#include "protocol/encoding.h"
#include "protocol/peer_error.h"
#include "protocol/primitives.h"

namespace zl::protocol {

using detail::Decoder;
using detail::Encoder;

namespace {

// Offsets: the type is at 0, payload length P at 1 to 4, and the entry count at 5.
constexpr std::size_t kBatchHeaderSize = 5;       // type and P
// No IsDir here, unlike a FileEntry: 8 + 8 + 4 = 20.
constexpr std::size_t kBatchEntryFixedSize = 20;  // Size, ModTime, Permissions

Error tooMany(std::string_view what, std::size_t n) {
  return Error(ErrorKind::kOther,
               Sprintf("too many %s entries: %d > %d", what, n, kMaxSmallFileEntries));
}

Error entryError(std::string_view what, std::size_t i, std::string_view field, const Error& e) {
  return e.wrap(Sprintf("read %s[%d] %s", what, i, field));
}

Result<std::vector<std::uint16_t>> readQueryAckBody(Reader& in) {
  std::array<std::uint8_t, 2> head{};
  auto r = detail::readInMessage(in, head);
  if (!r) return fail(std::move(r).error());
  // At most 65535 indices, so the body of 2 bytes per index is at most 131070 bytes.
  std::size_t count = detail::loadU16(head.data());
  std::vector<std::uint8_t> raw;
  r = detail::readBody(in, count * 2, raw);
  if (!r) return fail(std::move(r).error());
  std::vector<std::uint16_t> indices(count);
  for (std::size_t i = 0; i < count; ++i) indices[i] = detail::loadU16(raw.data() + 2 * i);
  return indices;
}

Result<std::vector<std::uint16_t>> readQueryAck(Reader& in, std::uint8_t type) {
  // Any other type, including a peer error, becomes an error through checkPeerError.
  if (type != kMsgSmallFileQueryAck) return fail(checkPeerError(type, in, "SmallFileQueryAck"));
  return readQueryAckBody(in);
}

}  // namespace

Result<void> WriteSmallFileQuery(Writer& out, std::span<const SmallFileQueryEntry> entries) {
  if (entries.size() > kMaxSmallFileEntries) return fail(tooMany("query", entries.size()));
  std::vector<std::uint8_t> buf;
  // 3 bytes for the type and the u16 count; each entry adds 2 + path + 8 + 8.
  std::size_t size = 3;
  for (const auto& e : entries) size += 18 + e.Path.size();
  buf.reserve(size);
  Encoder enc(buf);
  enc.u8(kMsgSmallFileQuery);
  enc.u16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    auto ok = enc.string(e.Path);
    if (!ok) return ok;
    enc.i64(e.Size);
    enc.i64(e.ModTime);
  }
  return out.Write(buf);
}

// The type byte has been read already; the body begins with the u16 count.
Result<std::vector<SmallFileQueryEntry>> ReadSmallFileQuery(Reader& in) {
  std::array<std::uint8_t, 2> head{};
  auto r = detail::readInMessage(in, head);
  if (!r) return fail(std::move(r).error());
  std::size_t count = detail::loadU16(head.data());
  std::vector<SmallFileQueryEntry> entries;
  // Grows as entries arrive; a count that lies costs little.
  entries.reserve(std::min<std::size_t>(count, 1024));
  for (std::size_t i = 0; i < count; ++i) {
    SmallFileQueryEntry e;
    auto path = readString(in);
    if (!path) {
      // Running out before a path means the message was cut short, so a clean EOF there becomes
      // unexpected EOF.
      Error err = path.error().is(ErrorKind::kEof) ? unexpectedEofError() : path.error();
      return fail(entryError("query entry", i, "path", err));
    }
    e.Path = std::move(*path);
    std::array<std::uint8_t, 8> field{};
    r = detail::readInMessage(in, field);
    if (!r) return fail(entryError("query entry", i, "size", r.error()));
    e.Size = static_cast<std::int64_t>(detail::loadU64(field.data()));
    r = detail::readInMessage(in, field);
    if (!r) return fail(entryError("query entry", i, "modtime", r.error()));
    e.ModTime = static_cast<std::int64_t>(detail::loadU64(field.data()));
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void> WriteSmallFileQueryAck(Writer& out, std::span<const std::uint16_t> indices) {
  if (indices.size() > kMaxSmallFileEntries) return fail(tooMany("query ack", indices.size()));
  std::vector<std::uint8_t> buf;
  buf.reserve(3 + 2 * indices.size());
  Encoder enc(buf);
  enc.u8(kMsgSmallFileQueryAck);
  enc.u16(static_cast<std::uint16_t>(indices.size()));
  for (auto i : indices) enc.u16(i);
  return out.Write(buf);
}

Result<std::vector<std::uint16_t>> ReadSmallFileQueryAck(Reader& in) {
  auto type = detail::readType(in);
  if (!type) return fail(std::move(type).error());
  return readQueryAck(in, *type);
}

Result<std::vector<std::uint16_t>> ReadSmallFileQueryAckDrain(Reader& in) {
  // Unlike ReadSmallFileQueryAck, this reads and drops any ChunkAcks that arrive first.
  auto type = SkipChunkAcks(in);
  if (!type) return fail(std::move(type).error());
  return readQueryAck(in, *type);
}

void SmallFileBatchBuilder::clear() {
  len_ = 0;
  count_ = 0;
  std::uint8_t* head = grow(kBatchHeaderSize + 2);
  head[0] = kMsgSmallFileBatch;  // P and the count are filled in by write()
  // With no entry open, both marks sit at 7, just past the count.
  entryAt_ = dataAt_ = len_;
}

std::uint8_t* SmallFileBatchBuilder::grow(std::size_t n) {
  // Grows to the larger of the exact need and double the current size. Pointers from earlier
  // grow() or room() calls are invalid after a resize.
  if (buf_.size() - len_ < n) buf_.resize(std::max(len_ + n, buf_.size() * 2));
  std::uint8_t* at = buf_.data() + len_;
  len_ += n;
  return at;
}

Result<void> SmallFileBatchBuilder::begin(std::string_view path, std::int64_t modTime,
                                          std::uint32_t permissions) {
  // Checked before the entry is added, so the error names the count the batch would reach.
  if (count_ >= kMaxSmallFileEntries) return fail(tooMany("batch", count_ + 1));
  if (path.size() > kMaxStringLength) {
    return fail(ErrorKind::kOther, Sprintf("string too long: %d bytes", path.size()));
  }
  entryAt_ = len_;
  // Entry layout: u16 path length, path, Size, ModTime, Permissions, then the file's data.
  std::uint8_t* p = grow(2 + path.size() + kBatchEntryFixedSize);
  detail::storeU16(p, static_cast<std::uint16_t>(path.size()));
  if (!path.empty()) std::memcpy(p + 2, path.data(), path.size());
  p += 2 + path.size();
  detail::storeU64(p + 8, static_cast<std::uint64_t>(modTime));  // Size at p, set by end()
  detail::storeU32(p + 16, permissions);
  // Data starts here; end() measures the entry's size from this mark.
  dataAt_ = len_;
  return {};
}

std::span<std::uint8_t> SmallFileBatchBuilder::room(std::size_t n) {
  // Makes room without advancing len_; the caller fills the span and then calls commit().
  if (buf_.size() - len_ < n) buf_.resize(std::max(len_ + n, buf_.size() * 2));
  return std::span(buf_.data() + len_, n);
}

// Clamped so that len_ never moves past the end of buf_.
void SmallFileBatchBuilder::commit(std::size_t n) { len_ += std::min(n, buf_.size() - len_); }

std::int64_t SmallFileBatchBuilder::end() {
  const auto size = static_cast<std::int64_t>(len_ - dataAt_);
  // Size lies 20 bytes before the data. Example: an entry at 7 with path "ab" has its length at
  // 7-8, path at 9-10, Size at 11-18, ModTime at 19-26 and Permissions at 27-30. dataAt_ is
  // therefore 31, and 31 - 20 = 11.
  detail::storeU64(buf_.data() + dataAt_ - kBatchEntryFixedSize, static_cast<std::uint64_t>(size));
  ++count_;
  entryAt_ = dataAt_ = len_;
  return size;
}

// Truncates back to the start of the open entry; count_ is unchanged because only end() counts
// entries.
void SmallFileBatchBuilder::cancel() { len_ = dataAt_ = entryAt_; }

Result<void> SmallFileBatchBuilder::write(Writer& out) {
  // P counts the entry count, the entries and the 4-byte CRC, which is everything after the 5-byte
  // header. Example: an empty batch has len_ 7, so P = 7 - 5 + 4 = 6.
  const std::size_t payload = len_ - kBatchHeaderSize + 4;
  if (payload > kMaxBatchPayload) {
    return fail(ErrorKind::kOther,
                Sprintf("batch payload too large: more than %d bytes", kMaxBatchPayload));
  }
  detail::storeU16(buf_.data() + kBatchHeaderSize, static_cast<std::uint16_t>(count_));
  // The CRC covers the count and the entries, from offset 5 up to where the CRC itself is
  // appended.
  const std::uint32_t crc =
      crc32(std::span<const std::uint8_t>(buf_).subspan(kBatchHeaderSize, len_ - kBatchHeaderSize));
  detail::storeU32(grow(4), crc);
  detail::storeU32(buf_.data() + 1, static_cast<std::uint32_t>(payload));
  return out.Write(std::span<const std::uint8_t>(buf_.data(), len_));
}

Result<void> WriteSmallFileBatch(Writer& out, std::span<const SmallFileBatchEntry> entries) {
  if (entries.size() > kMaxSmallFileEntries) return fail(tooMany("batch", entries.size()));
  SmallFileBatchBuilder batch;
  for (const auto& e : entries) {
    // A negative Size carries no data bytes.
    std::size_t size = e.Size > 0 ? static_cast<std::size_t>(e.Size) : 0;
    if (e.Data.size() < size) {
      return fail(ErrorKind::kOther, Sprintf("batch file %s: data shorter than size: %d < %d",
                                             e.Path, e.Data.size(), size));
    }
    // Payload so far, this entry, and the checksum: refused before anything is copied.
    if (batch.len_ - kBatchHeaderSize + 2 + e.Path.size() + kBatchEntryFixedSize + size + 4 >
        kMaxBatchPayload) {
      return fail(ErrorKind::kOther,
                  Sprintf("batch payload too large: more than %d bytes", kMaxBatchPayload));
    }
    if (auto ok = batch.begin(e.Path, e.ModTime, e.Permissions); !ok) return ok;
    if (size > 0) {
      std::memcpy(batch.room(size).data(), e.Data.data(), size);
      batch.commit(size);
    }
    batch.end();
    // The Size field says what the entry says, also when that is not a data length.
    detail::storeU64(batch.buf_.data() + batch.len_ - size - kBatchEntryFixedSize,
                     static_cast<std::uint64_t>(e.Size));
  }
  return batch.write(out);
}

Result<void> ReadSmallFileBatchInto(Reader& in, SmallFileBatchView& out) {
  // Cleared first, so a failed read leaves no entries from an earlier call.
  out.entries.clear();
  std::array<std::uint8_t, 4> head{};
  auto r = detail::readInMessage(in, head);
  if (!r) return fail(r.error().wrap("read batch payload length"));
  std::uint32_t p = detail::loadU32(head.data());
  if (p < kMinBatchPayload) {
    return fail(ErrorKind::kOther, Sprintf("batch payload too small: %d", std::int64_t{p}));
  }
  if (p > kMaxBatchPayload) {
    return fail(ErrorKind::kOther,
                Sprintf("batch payload too large: %d > %d", std::int64_t{p}, kMaxBatchPayload));
  }
  std::vector<std::uint8_t>& payload = out.payload;
  // Read into the view's own payload buffer.
  r = detail::readBody(in, p, payload);
  if (!r) return fail(r.error().wrap("read batch payload"));

  // The last 4 bytes of P are the CRC. The rest is checked against it before any field is decoded.
  auto body = std::span<const std::uint8_t>(payload).first(p - 4);
  std::uint32_t stored = detail::loadU32(payload.data() + p - 4);
  std::uint32_t computed = crc32(body);
  if (stored != computed) {
    return fail(ErrorKind::kChecksum,
                Sprintf("batch CRC mismatch: expected %08x, got %08x", stored, computed));
  }

  Decoder dec(body);
  auto count = dec.u16();
  if (!count) return fail(count.error().wrap("read batch count"));
  std::vector<SmallFileBatchEntryView> entries;
  // The smallest entry, with an empty path and no data, takes 22 bytes, which bounds the
  // reservation whatever the count claims.
  entries.reserve(std::min<std::size_t>(*count, dec.remaining() / (2 + kBatchEntryFixedSize)));
  for (std::size_t i = 0; i < *count; ++i) {
    SmallFileBatchEntryView e;
    auto path = dec.string();
    if (!path) return fail(entryError("batch file", i, "path", path.error()));
    e.Path = std::move(*path);
    auto size = dec.i64();
    if (!size) return fail(entryError("batch file", i, "size", size.error()));
    e.Size = *size;
    auto modTime = dec.i64();
    if (!modTime) return fail(entryError("batch file", i, "modtime", modTime.error()));
    e.ModTime = *modTime;
    auto perms = dec.u32();
    if (!perms) return fail(entryError("batch file", i, "perms", perms.error()));
    e.Permissions = *perms;
    // A Size of 0 or less carries no data bytes, matching WriteSmallFileBatch.
    if (e.Size > 0) {
      // Compared as u64 before narrowing to size_t, so a huge Size cannot wrap.
      if (static_cast<std::uint64_t>(e.Size) > dec.remaining()) {
        return fail(entryError("batch file", i, "data", unexpectedEofError()));
      }
      auto data = dec.bytes(static_cast<std::size_t>(e.Size));
      if (!data) return fail(entryError("batch file", i, "data", data.error()));
      e.Data = *data;
    }
    entries.push_back(std::move(e));
  }
  // Entries are stored only once every one of them has decoded.
  out.entries = std::move(entries);
  return {};
}

Result<std::vector<SmallFileBatchEntry>> ReadSmallFileBatch(Reader& in) {
  SmallFileBatchView view;
  auto r = ReadSmallFileBatchInto(in, view);
  if (!r) return fail(std::move(r).error());
  std::vector<SmallFileBatchEntry> entries;
  entries.reserve(view.entries.size());
  for (auto& v : view.entries) {
    SmallFileBatchEntry e;
    e.Path = std::move(v.Path);
    e.Size = v.Size;
    e.ModTime = v.ModTime;
    e.Permissions = v.Permissions;
    e.Data.assign(v.Data.begin(), v.Data.end());
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace zl::protocol
