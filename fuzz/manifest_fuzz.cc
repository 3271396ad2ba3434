// Fuzzes the manifest and manifest-ack readers: whatever the bytes, a reader returns a value
// or an error, and a value it returns survives writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/manifest.h"

namespace {

template <typename T, typename Read, typename Write>
void check(std::span<const std::uint8_t> data, Read read, Write write) {
  zl::MemoryReader in(data);
  auto got = read(in);
  if (!got) return;
  zl::VectorWriter out;
  if (!write(out, *got)) return;  // e.g. a decoded string set that no longer fits
  zl::MemoryReader again(out.bytes);
  auto back = read(again);
  if (!back || !(*back == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  using namespace zl::protocol;
  check<Manifest>(
      bytes, [](zl::Reader& r) { return ReadManifest(r); },
      [](zl::Writer& w, const Manifest& m) {
        auto s = WriteManifest(w, m);
        return s.has_value();
      });
  check<ManifestAck>(
      bytes, [](zl::Reader& r) { return ReadManifestAck(r); },
      [](zl::Writer& w, const ManifestAck& a) { return WriteManifestAck(w, a).has_value(); });
  return 0;
}
