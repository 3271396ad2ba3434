// Fuzzes the manifest and manifest-ack readers: whatever the bytes, a reader returns a value
// or an error, and a value it returns survives writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <libdeflate.h>

#include <vector>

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

// The input as a decompressed body: gzip it and frame it as `type`, so the body decoders are
// reached without the fuzzer having to find valid gzip streams.
std::vector<std::uint8_t> framedBody(std::uint8_t type, std::span<const std::uint8_t> body) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<std::uint8_t> out(5 + libdeflate_gzip_compress_bound(c, body.size()));
  std::size_t n =
      libdeflate_gzip_compress(c, body.data(), body.size(), out.data() + 5, out.size() - 5);
  libdeflate_free_compressor(c);
  out.resize(5 + n);
  out[0] = type;
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(4 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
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
  if (size > 0 && (data[0] & 1) != 0) {
    auto m = framedBody(kMsgManifest, bytes.subspan(1));
    check<Manifest>(
        m, [](zl::Reader& r) { return ReadManifest(r); },
        [](zl::Writer& w, const Manifest& v) { return WriteManifest(w, v).has_value(); });
    auto a = framedBody(kMsgManifestAck, bytes.subspan(1));
    check<ManifestAck>(
        a, [](zl::Reader& r) { return ReadManifestAck(r); },
        [](zl::Writer& w, const ManifestAck& v) { return WriteManifestAck(w, v).has_value(); });
  }
  return 0;
}
