// Helpers shared by the protocol tests: bytes from hex, and a check that runs one encoded
// message through its reader whole, one byte at a time, and cut at every offset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace zl::protocol::testing {

inline std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Runs `write` against a fresh VectorWriter and returns what it wrote; fails the test on error.
template <typename F>
std::vector<std::uint8_t> encode(F&& write) {
  VectorWriter w;
  auto r = write(w);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return w.bytes;
}

// Reads `bytes` with `read` three ways and checks the outcome:
//  - whole: the value equals `want` and every byte was consumed;
//  - one byte per Read call: the same value;
//  - cut at every offset: an error, "unexpected EOF" (or plain "EOF" at offset 0 when
//    `cleanEofAtStart`, for readers that read the type byte themselves).
template <typename T, typename Read>
void expectDecodes(const std::vector<std::uint8_t>& bytes, Read&& read, const T& want,
                   bool cleanEofAtStart) {
  {
    MemoryReader in(bytes);
    auto got = read(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == want);
    EXPECT_EQ(in.remaining(), 0u);
  }
  {
    MemoryReader in(bytes, 1);
    auto got = read(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == want);
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    MemoryReader in{std::span(bytes).first(cut)};
    auto got = read(in);
    ASSERT_FALSE(got.has_value()) << "cut at " << cut;
    ErrorKind wantKind = cut == 0 && cleanEofAtStart ? ErrorKind::kEof : ErrorKind::kUnexpectedEof;
    EXPECT_EQ(got.error().kind(), wantKind) << "cut at " << cut << ": " << got.error().message();
  }
}

// A reader that owns the bytes it serves (so a temporary can be passed in) and records the
// largest buffer it was asked to fill, which is what a decoder has allocated for the body it is
// reading.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::vector<std::uint8_t> data, std::size_t maxChunk = SIZE_MAX)
      : data_(std::move(data)), in_(data_, maxChunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.size() > largest) largest = buf.size();
    return in_.Read(buf);
  }
  std::size_t remaining() const { return in_.remaining(); }
  std::size_t largest = 0;

 private:
  std::vector<std::uint8_t> data_;
  MemoryReader in_;
};

}  // namespace zl::protocol::testing
