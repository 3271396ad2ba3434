// Internal helpers of the codecs: big-endian field encoding into a byte buffer, decoding from
// a byte span, and stream reads that treat an end inside a message as "unexpected EOF".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/result.h"

namespace zl::protocol::detail {

inline void storeU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void storeU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void storeU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t loadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t loadU64(const std::uint8_t* p) {
  return (std::uint64_t{loadU32(p)} << 32) | loadU32(p + 4);
}

// Appends fields to a byte vector.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { storeU16(grow(2), v); }
  void u32(std::uint32_t v) { storeU32(grow(4), v); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { storeU64(grow(8), static_cast<std::uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Appends without zero-filling first; with enough capacity reserved this is one memcpy.
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Fails when the text does not fit the u16 length; nothing is appended then.
  [[nodiscard]] Result<void> string(std::string_view s);

  std::size_t size() const { return out_.size(); }

 private:
  std::uint8_t* grow(std::size_t n) {
    std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }
  std::vector<std::uint8_t>& out_;
};

// Reads fields from a byte span; running short is "unexpected EOF".
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::int32_t> i32();
  Result<std::int64_t> i64();
  Result<bool> boolean();
  Result<std::string> string();
  // The next `n` bytes, without copying.
  Result<std::span<const std::uint8_t>> bytes(std::size_t n);

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  Result<const std::uint8_t*> take(std::size_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Reads the first byte of a message; errors unchanged (EOF at a clean end).
Result<std::uint8_t> readType(Reader& in);
// Fills `buf` from inside a message: an end of stream is "unexpected EOF", other errors pass
// unchanged.
Result<void> readInMessage(Reader& in, std::span<std::uint8_t> buf);
// Reads `n` bytes from inside a message into `out` (resized to `n`), a byte vector or an
// AlignedBuffer. The buffer grows in steps as bytes arrive, so a length that lies costs only
// what was actually sent; a buffer whose capacity already suffices is reused without
// allocation.
template <typename Buffer>
Result<void> readBody(Reader& in, std::size_t n, Buffer& out) {
  if (out.capacity() >= n) {
    out.resize(n);
    return readInMessage(in, std::span<std::uint8_t>(out.data(), n));
  }
  // Grow from what is already there, doubling, so memory follows the bytes that arrived.
  constexpr std::size_t kFirstStep = 64 << 10;
  std::size_t got = 0;
  const std::size_t step = std::max(out.capacity(), kFirstStep);
  while (got < n) {
    const std::size_t next = std::min(n, std::max(step, got * 2));
    out.resize(next);
    auto r = readInMessage(in, std::span<std::uint8_t>(out.data() + got, next - got));
    if (!r) return r;
    got = next;
  }
  return {};
}

// Writes `buf` to `out` in one write.
inline Result<void> writeAll(Writer& out, std::span<const std::uint8_t> buf) {
  return out.Write(buf);
}

}  // namespace zl::protocol::detail
