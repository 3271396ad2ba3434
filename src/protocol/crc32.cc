/*
 * Computes CRC-32 with libdeflate, from seed 0 for a whole buffer.
 */
#include "protocol/crc32.h"

#include <libdeflate.h>

namespace zl::protocol {

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  return libdeflate_crc32(0, data.data(), data.size());
}

void Crc32::update(std::span<const std::uint8_t> data) {
  // Seeding with crc_ continues the checksum.
  crc_ = libdeflate_crc32(crc_, data.data(), data.size());
}

}  // namespace zl::protocol
