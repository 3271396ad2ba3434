// The configuration file: comment removal and JSON decoding of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = zl::state::parseConfig(text);
  // Whatever is accepted keeps its shape through the merge rules.
  if (cfg) {
    zl::state::Config copy = *cfg;
    auto relays = copy.RelayAddrs("r:1");
    if (relays.empty() || relays.front() != "r:1") std::abort();
  }
  // Comment removal never adds bytes.
  if (zl::state::stripComments(text).size() > size) std::abort();
  return 0;
}
