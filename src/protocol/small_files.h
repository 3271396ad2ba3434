// Small files: one query asking which files the receiver already has, its acknowledgement,
// and batches carrying whole files under a CRC-32 over the batch payload.
//
// Limits on what a reader accepts: a batch payload of at least 6 and at most
// kMaxBatchPayload (64 MiB) bytes, read in steps so that a lying length costs only the bytes
// that arrived; the CRC is checked before any entry is decoded; an entry's Size is checked
// against what remains of the payload before any data is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::protocol {

inline constexpr std::uint32_t kMaxBatchPayload = 64u << 20;
inline constexpr std::uint32_t kMinBatchPayload = 6;  // a count of 0 and the checksum
// Entries in one query, acknowledgement or batch: the u16 count cannot say more.
inline constexpr std::size_t kMaxSmallFileEntries = 65535;

struct SmallFileQueryEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;

  friend bool operator==(const SmallFileQueryEntry&, const SmallFileQueryEntry&) = default;
};

struct SmallFileBatchEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;
  std::uint32_t Permissions = 0;
  std::vector<std::uint8_t> Data;  // exactly Size bytes (empty when Size <= 0)

  friend bool operator==(const SmallFileBatchEntry&, const SmallFileBatchEntry&) = default;
};

// One entry of a batch as read, its data a view into the batch's payload.
struct SmallFileBatchEntryView {
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;
  std::uint32_t Permissions = 0;
  std::span<const std::uint8_t> Data;  // Size bytes of the payload (empty when Size <= 0)
};

// A batch as read: the payload in one buffer and the entries pointing into it. Reading into
// the same object again reuses the buffer when it is large enough, and replaces the entries.
struct SmallFileBatchView {
  std::vector<std::uint8_t> payload;
  std::vector<SmallFileBatchEntryView> entries;
};

// Type 31, count, entries; one write. Refuses more than kMaxSmallFileEntries entries.
[[nodiscard]] Result<void> WriteSmallFileQuery(Writer& out,
                                               std::span<const SmallFileQueryEntry> entries);
// After the type byte. Entry i's failures: "read query entry[%d] path|size|modtime: %w".
[[nodiscard]] Result<std::vector<SmallFileQueryEntry>> ReadSmallFileQuery(Reader& in);

// Type 32, count, the indices (into the query, ascending); one write.
[[nodiscard]] Result<void> WriteSmallFileQueryAck(Writer& out,
                                                  std::span<const std::uint16_t> indices);
[[nodiscard]] Result<std::vector<std::uint16_t>> ReadSmallFileQueryAck(Reader& in);
[[nodiscard]] Result<std::vector<std::uint16_t>> ReadSmallFileQueryAckDrain(Reader& in);

// Builds one SmallFileBatch message entry by entry in a buffer kept from batch to batch, so
// that each file's bytes are read straight into their place in the message. Limits as for
// WriteSmallFileBatch. One thread at a time.
class SmallFileBatchBuilder {
 public:
  SmallFileBatchBuilder() { clear(); }

  // Empties the batch; the buffer's memory is kept.
  void clear();
  // Starts an entry whose data follows through room() and commit(), and whose Size is set by
  // end(). Fails, appending nothing, on a path over the string limit or a full batch.
  [[nodiscard]] Result<void> begin(std::string_view path, std::int64_t modTime,
                                   std::uint32_t permissions);
  // Writable room for `n` more data bytes of the started entry; valid until the next call.
  std::span<std::uint8_t> room(std::size_t n);
  // Keeps the first `n` bytes of the last room() as data of the started entry.
  void commit(std::size_t n);
  // Ends the started entry with the data committed as its Size; returns that size.
  std::int64_t end();
  // Drops the started entry and its data.
  void cancel();

  std::size_t count() const { return count_; }
  // Appends the checksum and writes the message with one write. Fails when the payload is
  // over kMaxBatchPayload. Clear before building the next batch.
  [[nodiscard]] Result<void> write(Writer& out);

 private:
  friend Result<void> WriteSmallFileBatch(Writer&, std::span<const SmallFileBatchEntry>);
  std::uint8_t* grow(std::size_t n);

  std::vector<std::uint8_t> buf_;  // grown, never shrunk: bytes past len_ are scratch
  std::size_t len_ = 0;            // the message so far: type, P, count, entries
  std::size_t entryAt_ = 0;        // where the started entry begins
  std::size_t dataAt_ = 0;         // where its data begins
  std::size_t count_ = 0;
};

// Builds the whole message in one buffer and writes it at once. Refuses more than
// kMaxSmallFileEntries entries, an entry whose Data is shorter than its Size, and a payload
// over kMaxBatchPayload (which a peer would refuse).
[[nodiscard]] Result<void> WriteSmallFileBatch(Writer& out,
                                               std::span<const SmallFileBatchEntry> entries);
// After the type byte. Errors: "read batch payload length: %w", "batch payload too small: %d",
// "batch payload too large: %d > %d", "read batch payload: %w",
// "batch CRC mismatch: expected %08x, got %08x" (stored, computed), and for entry i
// "read batch file[%d] path|size|modtime|perms|data: %w".
[[nodiscard]] Result<std::vector<SmallFileBatchEntry>> ReadSmallFileBatch(Reader& in);
// ReadSmallFileBatch without copying the files' data out of the payload; the same errors.
// After a failure `out.entries` is empty.
[[nodiscard]] Result<void> ReadSmallFileBatchInto(Reader& in, SmallFileBatchView& out);

}  // namespace zl::protocol
