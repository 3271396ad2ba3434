// Info and register answers come from any host the subnet scan asks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool eof : {false, true}) {
    auto r = zl::discovery::parseHttpResponse(in, eof);
    if (r && *r && (*r)->body.size() > in.size()) __builtin_trap();
  }
  return 0;
}
