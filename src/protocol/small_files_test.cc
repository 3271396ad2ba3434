// Small-file query, acknowledgement and batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/crc32.h"
#include "protocol/small_files.h"
#include "protocol/test_helpers.h"

namespace zl::protocol {
namespace {

using testing::bytesOf;
using testing::encode;
using testing::expectDecodes;
using testing::hex;

// Drops the type byte: the query and batch readers start after it, while the ack reader reads its
// own, so ack bytes are passed whole.
std::vector<std::uint8_t> afterType(std::vector<std::uint8_t> b) {
  return {b.begin() + 1, b.end()};
}

// Covers a text file, a zero-size entry with no data, and a non-ASCII path with a negative
// ModTime; the permissions are octal literals.
std::vector<SmallFileBatchEntry> sampleBatch() {
  return {{"a.txt", 3, 1700000000, 0644, bytesOf("abc")},
          {"empty", 0, 5, 0600, {}},
          {"dir/ñ.bin", 4, -1, 0755, {1, 2, 3, 4}}};
}

TEST(SmallFiles, QueriesAcksAndBatchesRoundTripAndEveryTruncationFails) {
  // Includes an empty path and Size 65536, which is beyond a u16, to show that sizes travel as
  // i64. Passing false makes a cut at offset 0 expect unexpected EOF, since the type byte is
  // already gone.
  std::vector<SmallFileQueryEntry> query{{"a", 1, 2}, {"", 0, 0}, {"b/c", 65536, -7}};
  expectDecodes(
      afterType(encode([&query](Writer& w) { return WriteSmallFileQuery(w, query); })),
      [](Reader& r) { return ReadSmallFileQuery(r); }, query, false);

  std::vector<std::uint16_t> idx{0, 1, 499};
  // true here: this reader reads the type byte, so empty input must give a plain EOF.
  expectDecodes(
      encode([&idx](Writer& w) { return WriteSmallFileQueryAck(w, idx); }),
      [](Reader& r) { return ReadSmallFileQueryAck(r); }, idx, true);

  for (const auto& batch : {std::vector<SmallFileBatchEntry>{}, sampleBatch()}) {
    expectDecodes(
        afterType(encode([&batch](Writer& w) { return WriteSmallFileBatch(w, batch); })),
        [](Reader& r) { return ReadSmallFileBatch(r); }, batch, false);
  }
}

TEST(SmallFiles, ZeroSizeEntryCarriesNoDataAndBatchIsOneWrite) {
  std::vector<SmallFileBatchEntry> one{{"e", 0, 1, 0644, {}}, {"f", 1, 2, 0644, {'x'}}};
  VectorWriter w;
  ASSERT_TRUE(WriteSmallFileBatch(w, one));
  EXPECT_EQ(w.writes, 1u);
  // Each entry is a u16 path length, the path, Size i64, ModTime i64 and perms u32 (0644 = 0x1a4),
  // then data. The size-0 entry has no data. That makes 2 + 2×23 + 1 = 49 bytes of payload.
  auto payload =
      hex("0002 "
          "0001 65 0000000000000000 0000000000000001 000001a4 "
          "0001 66 0000000000000001 0000000000000002 000001a4 78");
  auto crc = crc32(payload);
  // The length is a big-endian u32 covering payload plus checksum, 49 + 4 = 53, so only its low
  // byte is non-zero.
  std::vector<std::uint8_t> want{kMsgSmallFileBatch, 0, 0, 0,
                                 static_cast<std::uint8_t>(payload.size() + 4)};
  want.insert(want.end(), payload.begin(), payload.end());
  // The CRC is appended big-endian, most significant byte first.
  for (int i = 3; i >= 0; --i) want.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(w.bytes, want);
}

TEST(SmallFiles, FullQueryOf65535EntriesIsValid) {
  // 65535 is the most a u16 count can say; the extra entry below must be refused with nothing
  // written.
  std::vector<SmallFileQueryEntry> query(kMaxSmallFileEntries, {"p", 1, 1});
  auto bytes = afterType(encode([&query](Writer& w) { return WriteSmallFileQuery(w, query); }));
  MemoryReader in(bytes);
  auto got = ReadSmallFileQuery(in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kMaxSmallFileEntries);

  query.push_back({"p", 1, 1});
  VectorWriter w;
  EXPECT_FALSE(WriteSmallFileQuery(w, query));
  EXPECT_TRUE(w.bytes.empty());
}

TEST(SmallFiles, AnyFlippedPayloadByteFailsTheCrcBeforeDecoding) {
  auto msg = encode([](Writer& w) { return WriteSmallFileBatch(w, sampleBatch()); });
  // Starting at 5 skips the type byte and the 4-byte length, so every payload and checksum byte is
  // flipped in turn. Each flip must surface as a CRC mismatch, never as a decode error.
  for (std::size_t i = 5; i < msg.size(); ++i) {
    auto bad = msg;
    bad[i] ^= 0x40;
    MemoryReader in{std::span(bad).subspan(1)};
    auto r = ReadSmallFileBatch(in);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message().rfind("batch CRC mismatch: expected ", 0), 0u)
        << i << ": " << r.error().message();
  }
  auto bad = msg;
  // Flipping bit 0 of the last byte, the least significant, makes the stored CRC stored ^ 1.
  bad.back() ^= 1;
  MemoryReader in{std::span(bad).subspan(1)};
  // The payload runs from offset 5 to just before the checksum: size minus 5 header bytes minus 4
  // CRC bytes.
  auto stored = crc32(std::span(msg).subspan(5, msg.size() - 9));
  EXPECT_EQ(ReadSmallFileBatch(in).error().message(),
            Sprintf("batch CRC mismatch: expected %08x, got %08x", stored ^ 1, stored));
}

// A batch payload (count onward, no checksum) framed with its length and a correct checksum,
// so the decoder runs past the CRC check.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> payload) {
  auto crc = crc32(payload);
  for (int i = 3; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  auto p = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(SmallFiles, BatchReaderRefusesBadLengthsAndNamesTheBrokenEntry) {
  // 0x04000001 is 64 MiB + 1 = 67108865. The sealed cases pass the CRC, so each failure names the
  // field of the entry that ran short. In the last, Size 0x7fff... far exceeds the 3 bytes left.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {hex("00"), "read batch payload length: unexpected EOF"},
      {hex("00000005 0000000000"), "batch payload too small: 5"},
      {hex("04000001"), "batch payload too large: 67108865 > 67108864"},
      {hex("00000010 0000"), "read batch payload: unexpected EOF"},
      {sealed(hex("0001 00")), "read batch file[0] path: unexpected EOF"},
      {sealed(hex("0001 0001 61 00000000")), "read batch file[0] size: unexpected EOF"},
      {sealed(hex("0001 0001 61 0000000000000000 0000")),
       "read batch file[0] modtime: unexpected EOF"},
      {sealed(hex("0001 0001 61 0000000000000000 0000000000000000 01")),
       "read batch file[0] perms: unexpected EOF"},
      {sealed(hex("0002 0000 0000000000000000 0000000000000000 00000000 "
                  "0001 61 7fffffffffffffff 0000000000000000 00000000 616263")),
       "read batch file[1] data: unexpected EOF"},
  };
  for (const auto& [bytes, want] : cases) {
    MemoryReader in(bytes);
    auto r = ReadSmallFileBatch(in);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  // A negative size reads no data; bytes before the checksum are ignored.
  testing::BytesReader in(
      sealed(hex("0001 0001 61 ffffffffffffffff 0000000000000001 000001a4 eeee")));
  auto r = ReadSmallFileBatch(in);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Data.empty());
}

TEST(SmallFiles, QueryReaderNamesTheBrokenEntryAndLyingLengthsCostLittle) {
  // Empty input fails at the count, before any entry, so its message carries no entry prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected EOF"},
      {"0002 0001 61 0000000000000001 0000000000000001",
       "read query entry[1] path: unexpected EOF"},
      {"0001 0001 61 00000000", "read query entry[0] size: unexpected EOF"},
      {"0001 0001 61 0000000000000001 00", "read query entry[0] modtime: unexpected EOF"},
  };
  for (auto [bytes, want] : cases) {
    testing::BytesReader in(hex(bytes));
    auto r = ReadSmallFileQuery(in);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().message(), want);
  }
  // The length 0x03ffffff is under the maximum, but only 4 bytes follow. The reader must hit EOF
  // having requested no buffer larger than 64 KiB.
  testing::BytesReader batch(hex("03ffffff 0000 0000"));
  EXPECT_EQ(ReadSmallFileBatch(batch).error().kind(), ErrorKind::kUnexpectedEof);
  EXPECT_LE(batch.largest, std::size_t{64} << 10);
}

TEST(SmallFiles, BatchWriterRefusesEntriesItCannotSend) {
  VectorWriter w;
  // Size 5 with 3 data bytes is refused. In the huge case, the data alone fills kMaxBatchPayload,
  // so count, header and path push the payload over it; both refusals leave w.bytes empty.
  std::vector<SmallFileBatchEntry> shortData{{"x", 5, 0, 0644, bytesOf("abc")}};
  auto r = WriteSmallFileBatch(w, shortData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "batch file x: data shorter than size: 3 < 5");
  std::vector<SmallFileBatchEntry> huge{
      {"x", kMaxBatchPayload, 0, 0644, std::vector<std::uint8_t>(kMaxBatchPayload)}};
  EXPECT_FALSE(WriteSmallFileBatch(w, huge));
  EXPECT_TRUE(w.bytes.empty());
}

}  // namespace
}  // namespace zl::protocol
