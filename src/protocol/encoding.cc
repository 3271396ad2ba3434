/*
 * Implements the out-of-line Encoder and Decoder methods and the stream helpers. Every Decoder
 * read goes through take, which advances pos_ over the span and fails with unexpected EOF when too
 * few bytes remain; each typed read builds on it and forwards its error. The stream helpers keep a
 * clean EOF before a message apart from one inside it.
 */
#include "protocol/encoding.h"

#include <algorithm>

#include "protocol/types.h"

namespace zl::protocol::detail {

Result<void> Encoder::string(std::string_view s) {
  // Checked before grow, so a failure leaves the output vector unchanged.
  if (s.size() > kMaxStringLength) {
    return fail(ErrorKind::kOther, Sprintf("string too long: %d bytes", s.size()));
  }
  // For "ab" this appends 0x00 0x02, then the two bytes.
  std::uint8_t* p = grow(2 + s.size());
  storeU16(p, static_cast<std::uint16_t>(s.size()));
  if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
  return {};
}

Result<const std::uint8_t*> Decoder::take(std::size_t n) {
  if (remaining() < n) {
    // A short read moves to the end, so remaining() is 0 and every later read fails as well.
    pos_ = in_.size();
    return fail(unexpectedEofError());
  }
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

Result<std::uint8_t> Decoder::u8() {
  auto p = take(1);
  if (!p) return fail(std::move(p).error());
  return **p;
}

Result<std::uint16_t> Decoder::u16() {
  auto p = take(2);
  if (!p) return fail(std::move(p).error());
  return loadU16(*p);
}

Result<std::uint32_t> Decoder::u32() {
  auto p = take(4);
  if (!p) return fail(std::move(p).error());
  return loadU32(*p);
}

Result<std::int32_t> Decoder::i32() {
  auto v = u32();
  if (!v) return fail(std::move(v).error());
  // Two's-complement reinterpretation: 0xFFFFFFFF gives -1.
  return static_cast<std::int32_t>(*v);
}

Result<std::int64_t> Decoder::i64() {
  auto p = take(8);
  if (!p) return fail(std::move(p).error());
  return static_cast<std::int64_t>(loadU64(*p));
}

Result<bool> Decoder::boolean() {
  auto v = u8();
  if (!v) return fail(std::move(v).error());
  // Only 1 is true; 2 or 255 read as false.
  return *v == 1;
}

Result<std::string> Decoder::string() {
  auto n = u16();
  if (!n) return fail(std::move(n).error());
  auto p = take(*n);
  if (!p) return fail(std::move(p).error());
  return std::string(reinterpret_cast<const char*>(*p), *n);
}

Result<std::span<const std::uint8_t>> Decoder::bytes(std::size_t n) {
  auto p = take(n);
  if (!p) return fail(std::move(p).error());
  return std::span<const std::uint8_t>(*p, n);
}

Result<std::uint8_t> readType(Reader& in) {
  std::uint8_t b = 0;
  auto r = readFull(in, std::span(&b, 1));
  if (!r) return fail(std::move(r).error());
  return b;
}

Result<void> readInMessage(Reader& in, std::span<std::uint8_t> buf) {
  auto r = readFull(in, buf);
  // Only EOF is rewritten; other link errors pass unchanged.
  if (!r && r.error().is(ErrorKind::kEof)) return fail(unexpectedEofError());
  return r;
}

}  // namespace zl::protocol::detail
