/*
 * Fills buffers from Reader streams and serves reads from a fixed byte span.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace zl {

Result<void> readFull(Reader& in, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = in.Read(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrorKind::kEof)) {
        // An end before any byte is a clean EOF; an end after some bytes is unexpected.
        return fail(got == 0 ? eofError() : unexpectedEofError());
      }
      return fail(n.error());
    }
    got += *n;
  }
  return {};
}

Result<std::size_t> MemoryReader::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= data_.size()) return fail(eofError());
  // With 10 bytes and maxChunk_ 4, reads return 4, 4 and 2 bytes, then EOF.
  std::size_t n = std::min({buf.size(), data_.size() - pos_, maxChunk_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace zl
