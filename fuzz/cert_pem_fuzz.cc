// The certificate store's PEM pair: the input is split at the first NUL into certificate and key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\0');
  std::string_view cert = input.substr(0, cut);
  std::string_view key = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto pair = zl::state::X509KeyPair(cert, key);
  if (pair) {
    auto id = zl::state::DeviceIDFromCert(*pair);
    if (!id || id->String().size() != 63) std::abort();
  }
  return 0;
}
