/*
 * Hashes a certificate's DER bytes into a 32-byte SHA-256 identity and renders it as text. Base32
 * of the 32 bytes gives 52 characters. Each of the four 13-character blocks gets its luhn32 check
 * character, and the resulting 56 characters are cut into eight dash-joined groups of 7. Short()
 * and IsEmpty() derive from the same bytes_.
 */
#include "state/device_id.h"

#include <openssl/sha.h>

#include <algorithm>

namespace zl::state {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// RFC 4648 base32 without padding.
std::string base32(const std::array<std::uint8_t, 32>& data) {
  std::string out;
  out.reserve(52);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31u];
    }
  }
  // 256 bits leave one bit over after 51 characters. That bit is shifted to the top of a final
  // 5-bit group, so a last byte of 0x01 gives 16, 'Q'.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31u];
  return out;
}

}  // namespace

DeviceID DeviceID::FromDer(std::string_view der) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
  return DeviceID(digest);
}

std::string DeviceID::String() const {
  const std::string encoded = base32(bytes_);  // 52 characters
  std::string checked;
  checked.reserve(56);
  for (std::size_t block = 0; block < 4; ++block) {
    std::string_view part = std::string_view(encoded).substr(block * 13, 13);
    checked += part;
    checked += luhn32(part);
  }
  std::string out;
  out.reserve(63);
  for (std::size_t group = 0; group < 8; ++group) {
    if (group > 0) out += '-';
    out += checked.substr(group * 7, 7);
  }
  return out;
}

std::string DeviceID::Short() const { return String().substr(0, 7); }

bool DeviceID::IsEmpty() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

char luhn32(std::string_view s) {
  unsigned factor = 1;
  unsigned sum = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    auto pos = kAlphabet.find(*it);
    if (pos == std::string_view::npos) continue;
    unsigned addend = factor * static_cast<unsigned>(pos);
    // Each addend is at most 2 * 31 = 62, and adding its base-32 digits folds it as decimal Luhn
    // does.
    sum += addend / 32 + addend % 32;
    factor = 3 - factor;
  }
  // The check brings the sum to a multiple of 32: a sum of 19 gives 13 ('N'), and a sum of 0 gives
  // 0, not 32.
  unsigned check = (32 - sum % 32) % 32;
  return kAlphabet[check];
}

}  // namespace zl::state
