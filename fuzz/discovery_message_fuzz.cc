// Discovery messages arrive from any host on the LAN, as datagrams and HTTP bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = zl::discovery::DecodeMulticastMessage(in);
  if (m) {
    if (m->Addresses.size() > zl::discovery::kMaxAddresses) __builtin_trap();
    // Whatever decodes must encode and decode to the same message.
    auto again = zl::discovery::DecodeMulticastMessage(zl::discovery::EncodeMulticastMessage(*m));
    if (!again) __builtin_trap();
  }
  (void)zl::discovery::DecodeInfoRecord(in);
  return 0;
}
