// Manifest and ManifestAck: bodies, compression framing, and what a reader refuses.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>
#include <vector>

#include "protocol/manifest.h"
#include "protocol/test_helpers.h"

namespace zl::protocol {
namespace {

using testing::encode;
using testing::expectDecodes;
using testing::hex;

// Compresses at level 1, the same level the writer uses.
std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& body) {
  auto* c = libdeflate_alloc_compressor(1);
  std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(c, body.size()));
  out.resize(libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<std::uint8_t> gunzip(std::span<const std::uint8_t> gz) {
  auto* d = libdeflate_alloc_decompressor();
  // Bodies inspected through this helper must fit in 1 MiB.
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t n = 0;
  EXPECT_EQ(libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &n),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  out.resize(n);
  return out;
}

// A whole message: type, u32 length, the gzip stream.
std::vector<std::uint8_t> framed(std::uint8_t type, const std::vector<std::uint8_t>& gz) {
  std::vector<std::uint8_t> out{type, 0, 0, 0, 0};
  auto n = static_cast<std::uint32_t>(gz.size());
  // Big-endian length: byte i of n, counted from the low end, goes to out[4 - i]. For example,
  // 0x1234 becomes 00 00 12 34.
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(4 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

// The decompressed body of a written message, after checking its framing.
std::vector<std::uint8_t> bodyOf(const std::vector<std::uint8_t>& msg) {
  EXPECT_GE(msg.size(), 5u);
  // Rebuilds the big-endian length and checks that it covers exactly the bytes after the 5-byte
  // head.
  std::size_t n = (std::size_t{msg[1]} << 24) | (std::size_t{msg[2]} << 16) |
                  (std::size_t{msg[3]} << 8) | msg[4];
  EXPECT_EQ(n, msg.size() - 5);
  return gunzip(std::span(msg).subspan(5));
}

Manifest sampleManifest() {
  Manifest m;
  // Two of the three entries are files, and their sizes 5 + 10 give TotalSize 15.
  m.TotalFiles = 2;
  m.TotalSize = 15;
  m.Hostname = "alpha";
  m.Files = {{"docs", 0, 1700000000, 0755, true},
             {"docs/a.txt", 5, 1700000001, 0644, false},
             {"docs/b.bin", 10, 1700000002, 0600, false}};
  return m;
}

TEST(Manifest, BodiesAreLaidOutFieldByField) {
  VectorWriter w;
  auto sizes = WriteManifest(w, Manifest{});
  ASSERT_TRUE(sizes);
  EXPECT_EQ(w.writes, 1u);
  auto body = bodyOf(w.bytes);
  // An empty manifest is the 19 fixed bytes: Version 8, then zero TotalFiles, zero TotalSize, an
  // empty Hostname and a zero entry count.
  EXPECT_EQ(body, hex("08 00000000 0000000000000000 0000 00000000"));
  EXPECT_EQ(sizes->Raw, body.size());
  // Compressed excludes the 5-byte type and length head.
  EXPECT_EQ(sizes->Compressed, w.bytes.size() - 5);
  EXPECT_EQ(w.bytes[0], kMsgManifest);

  auto three = bodyOf(encode([](Writer& out) { return WriteManifest(out, sampleManifest()); }));
  EXPECT_EQ(std::vector(three.begin() + 1, three.begin() + 5), hex("00000002"));    // TotalFiles
  // The entry count sits at offset 20: Version 1 + TotalFiles 4 + TotalSize 8 + Hostname length 2
  // + the 5 bytes of "alpha".
  EXPECT_EQ(std::vector(three.begin() + 20, three.begin() + 24), hex("00000003"));  // count

  ManifestAck ack;
  ack.Hostname = "pc";
  VectorWriter aw;
  ASSERT_TRUE(WriteManifestAck(aw, ack));
  EXPECT_EQ(aw.writes, 1u);
  EXPECT_EQ(aw.bytes[0], kMsgManifestAck);
  // Two empty string lists, a zero SkippedSize and an empty resume list, followed by the
  // hostname's u16 length 2 and its two bytes.
  EXPECT_EQ(bodyOf(aw.bytes), hex("00000000 00000000 0000000000000000 00000000 0002 7063"));
}

TEST(Manifest, RoundTripsAndEveryTruncationFails) {
  Manifest many;
  // 2000 entries, every seventh of them a directory, give a body of tens of kilobytes.
  many.Hostname = std::string(300, 'h');
  for (int i = 0; i < 2000; ++i) {
    many.Files.push_back({"f/" + std::to_string(i), i, 1600000000 + i, 0644, i % 7 == 0});
  }
  for (const Manifest& m : {Manifest{}, sampleManifest()}) {
    expectDecodes(
        encode([&m](Writer& w) { return WriteManifest(w, m); }),
        [](Reader& r) { return ReadManifest(r); }, m, true);
  }
  testing::BytesReader in(encode([&many](Writer& w) { return WriteManifest(w, many); }), 7);
  auto got = ReadManifest(in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, many);

  ManifestAck full{{"a", "b/c"}, {"d"}, 1234, {{"e", 99}, {"f", 0}}, "beta"};
  for (const ManifestAck& a : {ManifestAck{}, full}) {
    expectDecodes(
        encode([&a](Writer& w) { return WriteManifestAck(w, a); }),
        [](Reader& r) { return ReadManifestAck(r); }, a, true);
  }
}

TEST(Manifest, IgnoresBytesAfterTheLastField) {
  // One entry with a path of length 1, followed by an i32 and two bytes that belong to no field.
  // ReadManifest stops after the last entry and ignores them.
  auto body =
      hex("08 00000001 0000000000000005 0001 68 00000001 0001 61 0000000000000005 "
          "0000000000000001 000001a4 00 ffffffff 0102");
  testing::BytesReader in(framed(kMsgManifest, gzip(body)));
  auto m = ReadManifest(in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Hostname, "h");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0], (FileEntry{"a", 5, 1, 0644, false}));
}

TEST(Manifest, RefusesBadStreamsWithClearErrors) {
  auto good = gzip(hex("08 00000000 0000000000000000 0000 00000000"));
  auto withTrailer = [&good](std::uint32_t isize) {
    auto g = good;
    // Overwrites the trailer's size field, little-endian, with isize.
    for (int i = 0; i < 4; ++i)
      g[g.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(isize >> (8 * i));
    return g;
  };
  auto badCrc = good;
  // The byte 8 from the end is the first byte of the gzip CRC32.
  badCrc[badCrc.size() - 8] ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    const char* want;
  };
  // In these cases, 0x10000001 is one over the 256 MiB limit, and the short body holds Version and
  // half of TotalFiles. The peer error claims a 16-byte text with only 2 bytes present, so
  // checkPeerError falls back to its fixed text. The ack count 0x7fffffff meets an empty
  // remainder.
  const Case cases[] = {
      {"length over limit", hex("01 10000001"), "manifest too large: 268435457 > 268435456"},
      {"empty gzip", hex("01 00000000"), "gzip decompress manifest: EOF"},
      {"short gzip header", hex("01 00000003 1f8b08"), "gzip decompress manifest: unexpected EOF"},
      {"not gzip", framed(1, hex("00112233445566778899aabbccddeeff0011")),
       "gzip decompress manifest: gzip: invalid header"},
      {"bad checksum", framed(1, badCrc),
       "read decompressed manifest: gzip: invalid data or checksum"},
      {"size over limit", framed(1, withTrailer(0x7fffffff)),
       "manifest too large: decompressed 2147483647 > 1073741824"},
      {"size a stream cannot hold", framed(1, withTrailer(1 << 29)),
       "read decompressed manifest: gzip: invalid size"},
      {"negative count", framed(1, gzip(hex("08 00000000 0000000000000000 0000 ffffffff"))),
       "invalid manifest entry count: -1"},
      {"count beyond body",
       framed(1, gzip(hex("08 00000000 0000000000000000 0000 00000002 "
                          "0000 0000000000000000 0000000000000000 "
                          "00000000 00"))),
       "invalid manifest entry count: 2"},
      {"short body", framed(1, gzip(hex("08 0000"))), "unexpected EOF"},
      {"ack not gzip", framed(2, hex("00112233445566778899aabbccddeeff0011")),
       "gzip decompress manifest ack: gzip: invalid header"},
      {"ack count", framed(2, gzip(hex("7fffffff"))),
       "invalid manifest ack need count: 2147483647"},
      {"ack length", hex("02 ffffffff"), "manifest ack too large: 4294967295 > 268435456"},
      {"peer error", hex("0a 01 0010 6162"), "peer disconnected (failed to read details)"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.msg);
    std::string got;
    // Type 2 goes to the ack reader; every other case, including the type 10 peer error, goes to
    // ReadManifest.
    if (c.msg[0] == kMsgManifestAck) {
      auto r = ReadManifestAck(in);
      ASSERT_FALSE(r) << c.name;
      got = r.error().message();
    } else {
      auto r = ReadManifest(in);
      ASSERT_FALSE(r) << c.name;
      got = r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Manifest, LyingLengthOnShortStreamCostsOnlyWhatArrived) {
  // 0x0fffffff is just under the 256 MiB limit, but only 1000 bytes follow. The read must
  // therefore end in unexpected EOF while in.largest stays at or below 64 KiB.
  auto msg = hex("01 0fffffff");
  msg.resize(msg.size() + 1000, 0x1f);
  testing::BytesReader in(msg);
  auto r = ReadManifest(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnexpectedEof);
  EXPECT_LE(in.largest, std::size_t{64} << 10);
}

}  // namespace
}  // namespace zl::protocol
