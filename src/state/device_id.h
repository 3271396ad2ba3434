// DeviceID: the SHA-256 of a device certificate, and its 63-character text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zl::state {

class DeviceID {
 public:
  DeviceID() = default;  // all zero: no identity known (relay links)
  explicit DeviceID(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  // SHA-256 of `der` (a certificate's DER encoding).
  static DeviceID FromDer(std::string_view der);

  // Base32 (RFC 4648, no padding) in four blocks of 13, each followed by its luhn32 check
  // character, cut into eight groups of 7 joined by "-": 63 characters.
  std::string String() const;
  // The first group of String(): 7 characters.
  std::string Short() const;
  std::vector<std::uint8_t> Bytes() const { return {bytes_.begin(), bytes_.end()}; }
  const std::array<std::uint8_t, 32>& array() const { return bytes_; }
  bool IsEmpty() const;
  bool Equal(const DeviceID& other) const { return bytes_ == other.bytes_; }
  friend bool operator==(const DeviceID&, const DeviceID&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The check character of `s` over the base32 alphabet; characters outside it are ignored.
char luhn32(std::string_view s);

}  // namespace zl::state
