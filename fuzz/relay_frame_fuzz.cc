// Relay control frames from an untrusted relay: keep-alive bytes, length headers, payloads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io.h"
#include "net/relay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks how the bytes trickle in, as a socket may hand them over.
  std::size_t chunk = size > 0 ? (data[0] % 7) + 1 : 1;
  std::span<const std::uint8_t> in(data, size);
  if (!in.empty()) in = in.subspan(1);
  zl::MemoryReader reader(in, chunk);
  for (int frames = 0; frames < 64; ++frames) {
    auto f = zl::net::relay::readFrame(reader);
    if (!f) break;
    if (f->empty() || f->size() > zl::net::relay::kMaxFrame) __builtin_trap();
  }
  return 0;
}
