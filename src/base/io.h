// Byte streams: the reader/writer interfaces the wire codecs see, and the link interface the
// transfer engine sees (read, write, deadlines, close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace zl {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (which is not empty) and returns how many. At the end of
  // the stream fails with ErrorKind::kEof ("EOF").
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `buf` or fails.
  virtual Result<void> Write(std::span<const std::uint8_t> buf) = 0;
};

// A connected link. Read and Write honour the deadlines last set; an operation that outlives
// its deadline fails with kTimeout ("... i/o timeout"). Close may be called from any thread at
// any time: it aborts a blocked Read or Write at once; later calls fail with kClosed.
class Stream : public Reader, public Writer {
 public:
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  virtual void Close() = 0;
};

// Fills `buf` completely. Fails with kEof when the stream ends before the first byte and with
// kUnexpectedEof ("unexpected EOF") when it ends part-way; other read errors pass unchanged.
[[nodiscard]] Result<void> readFull(Reader& in, std::span<std::uint8_t> buf);

// Reads from a byte span; for decoding buffers and for tests.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data, std::size_t maxChunk = SIZE_MAX)
      : data_(data), maxChunk_(maxChunk == 0 ? 1 : maxChunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t maxChunk_;
};

// Appends everything written to a vector.
class VectorWriter final : public Writer {
 public:
  Result<void> Write(std::span<const std::uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    ++writes;
    return {};
  }
  std::vector<std::uint8_t> bytes;
  std::size_t writes = 0;
};

}  // namespace zl
