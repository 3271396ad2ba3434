// CRC-32 of IEEE 802.3 (the checksum of zlib and gzip), whole-buffer and incremental.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zl::protocol {

std::uint32_t crc32(std::span<const std::uint8_t> data);

// Running checksum of a stream: value() is the CRC-32 of everything passed to update() so far
// (0 before the first byte).
class Crc32 {
 public:
  void update(std::span<const std::uint8_t> data);
  std::uint32_t value() const { return crc_; }
  void reset() { crc_ = 0; }

 private:
  std::uint32_t crc_ = 0;
};

}  // namespace zl::protocol
