// The discovery message: one JSON object per datagram, register request or info response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zl::discovery {

struct MulticastMessage {
  std::string Alias;
  std::string Version;
  std::string DeviceModel;
  std::string DeviceType;
  std::string Fingerprint;
  std::int64_t Port = 0;
  std::string Protocol;
  bool Download = false;
  bool Announce = false;
  std::string Type;  // "invite" for invites, else empty
  std::string LocalCode;
  std::vector<std::string> Addresses;
  std::int64_t TotalFiles = 0;
  std::int64_t TotalSize = 0;

  friend bool operator==(const MulticastMessage&, const MulticastMessage&) = default;
};

// Compact JSON with the keys in their fixed order, empty optional keys left out, and "<", ">"
// and "&" written as \u003c, \u003e and \u0026. Invalid UTF-8 in a text becomes U+FFFD.
std::string EncodeMulticastMessage(const MulticastMessage& m);

// A device advertises one address per usable interface; a few more than any host has. Every
// address is dialled by a receiver, so one LAN host must not be able to hand it hundreds.
inline constexpr std::size_t kMaxAddresses = 16;

// Reads a message from untrusted bytes: keys in any order, unknown keys ignored, missing or
// null keys left empty, "addresses" cut to its first kMaxAddresses entries. Anything that is not a
// JSON object of this shape (wrong types, invalid UTF-8, integers out of range) is an error.
Result<MulticastMessage> DecodeMulticastMessage(std::string_view bytes);

// The four keys the subnet scan reads from an info response.
struct InfoRecord {
  std::string Alias;
  std::string Fingerprint;
  std::string LocalCode;
  std::int64_t Port = 0;
};
Result<InfoRecord> DecodeInfoRecord(std::string_view bytes);

}  // namespace zl::discovery
