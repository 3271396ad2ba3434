// Framing, strings, file entries, peer errors, drain readers and the file-stream messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/protocol.h"
#include "protocol/test_helpers.h"

namespace zl::protocol {
namespace {

using testing::bytesOf;
using testing::encode;
using testing::expectDecodes;
using testing::hex;

// The two entries differ only in the directory flag, which is the final byte (00 or 01) of their
// encodings below; 0644 octal is 420, or 0x1a4.
const FileEntry kFile{"a.txt", 5, 1700000000, 0644, false};
const FileEntry kDir{"a.txt", 5, 1700000000, 0644, true};

// Spaces in the expected hex only group fields. Strings carry a two-byte length ("0003" before
// three bytes, "0000" for empty); a file entry is 2+5+8+8+4+1 = 28 bytes; messages begin with a
// one-byte type.
TEST(WireBytes, MatchTheKnownEncodings) {
  struct Case {
    const char* name;
    std::function<Result<void>(Writer&)> write;
    const char* want;
  };
  const std::vector<std::uint8_t> abc = bytesOf("abc");
  const Case cases[] = {
      {"string abc", [](Writer& w) { return writeString(w, "abc"); }, "0003 616263"},
      {"empty string", [](Writer& w) { return writeString(w, ""); }, "0000"},
      {"file entry", [](Writer& w) { return writeFileEntry(w, kFile); },
       "0005 612e747874 0000000000000005 000000006553f100 000001a4 00"},
      {"directory entry", [](Writer& w) { return writeFileEntry(w, kDir); },
       "0005 612e747874 0000000000000005 000000006553f100 000001a4 01"},
      {"file data abc", [&abc](Writer& w) { return WriteFileData(w, abc); }, "04 00000003 616263"},
      {"file end abc", [&abc](Writer& w) { return WriteFileEnd(w, crc32(abc)); }, "05 352441c2"},
      {"file end of nothing", [](Writer& w) { return WriteFileEnd(w, crc32({})); }, "05 00000000"},
      {"file ack skip",
       [](Writer& w) {
         // FileAck is the type byte, the action byte and an 8-byte offset, here 0.
         return WriteFileAck(w, {kActionSkip, 0});
       },
       "08 01 0000000000000000"},
      {"chunk ack", [](Writer& w) { return WriteChunkAck(w, 0x0102); }, "19 0000000000000102"},
      {"empty query ack", [](Writer& w) { return WriteSmallFileQueryAck(w, {}); }, "20 0000"},
      {"empty batch", [](Writer& w) { return WriteSmallFileBatch(w, {}); },
       "1e 00000006 0000 41d912ff"},
      {"error",
       [](Writer& w) {
         // An error message is its type byte, a one-byte code and a length-prefixed string.
         return WriteError(w, {1, "no"});
       },
       "0a 01 0002 6e6f"},
      {"file start",
       [](Writer& w) {
         // Mode 0755 octal is 493, written as 000001ed.
         return WriteFileStart(w, {"x", 2, 3, 0755, 1, 9});
       },
       "03 0001 78 0000000000000002 0000000000000003 000001ed 00000001 00000009"},
      {"transfer complete",
       [](Writer& w) {
         // 1500 is written as the 8-byte 00000000000005dc.
         return WriteTransferComplete(w, {2, 0x1000, 1500});
       },
       "06 00000002 0000000000001000 00000000000005dc"},
      {"transfer ack",
       [](Writer& w) {
         // The -1 is written in two's complement as ffffffff, so that field is a signed 32-bit
         // value.
         return WriteTransferAck(w, {-1, 7});
       },
       "07 ffffffff 0000000000000007"},
  };
  // Any difference prints the case name along with the two byte strings.
  for (const auto& c : cases) EXPECT_EQ(encode(c.write), hex(c.want)) << c.name;
}

TEST(WireBytes, EntryOfTwentyEightBytesAndLenientBoolean) {
  auto bytes = encode([](Writer& w) { return writeFileEntry(w, kFile); });
  ASSERT_EQ(bytes.size(), 28u);
  // Only 1 decodes as true; 2 is taken as false rather than refused.
  bytes.back() = 2;  // only 1 means true
  MemoryReader in(bytes);
  auto e = readFileEntry(in);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->IsDir);
}

TEST(Primitives, StringsAndEntriesRoundTripAndTruncate) {
  // The second string is non-ASCII, so its length prefix counts UTF-8 bytes, not characters.
  for (const std::string& s : {std::string("abc"), std::string("日本")}) {
    auto bytes = encode([&s](Writer& w) { return writeString(w, s); });
    expectDecodes(
        bytes, [](Reader& r) { return readString(r); }, s, true);
  }
  // The next test reports kMaxStringLength + 1 as 65536, so this is the longest string a two-byte
  // length can hold, and it must still round-trip.
  const std::string longest(kMaxStringLength, 'x');
  testing::BytesReader in(encode([&longest](Writer& w) { return writeString(w, longest); }));
  auto got = readString(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, longest);
  // Empty names and negative sizes and times must also round-trip, so those fields are read back
  // as signed.
  for (const FileEntry& e : {kFile, kDir, FileEntry{"", -1, -5, 0777, false}}) {
    auto bytes = encode([&e](Writer& w) { return writeFileEntry(w, e); });
    expectDecodes(
        bytes, [](Reader& r) { return readFileEntry(r); }, e, true);
  }
}

TEST(Primitives, ShortStringIsUnexpectedEofAndOverlongTextIsRefused) {
  // The length says 10 bytes but only 4 follow, so the read ends early with kUnexpectedEof.
  auto bytes = hex("000a 61626364");  // says 10, has 4
  MemoryReader in(bytes);
  auto s = readString(in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kUnexpectedEof);
  EXPECT_EQ(s.error().message(), "unexpected EOF");

  VectorWriter w;
  auto r = writeString(w, std::string(kMaxStringLength + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "string too long: 65536 bytes");
  // A string that is too long is refused before anything is written, so no partial frame is left
  // behind.
  EXPECT_TRUE(w.bytes.empty());
}

// Every reply reader, with the name it reports and a valid reply after ChunkAcks for drains.
struct ReplyReader {
  // The type name each reader puts in its "expected X, got type N" error.
  const char* expected;
  std::function<Result<void>(Reader&)> read;
  // True for the Drain variants, which skip ChunkAcks before reading their reply.
  bool drains;
};

std::vector<ReplyReader> replyReaders() {
  // Wraps each typed reader so it returns Result<void> and fits one vector, passing errors through
  // and dropping values.
  auto discard = [](auto f) {
    return [f](Reader& r) -> Result<void> {
      auto v = f(r);
      if (!v) return fail(v.error());
      return {};
    };
  };
  return {
      {"Manifest", discard([](Reader& r) { return ReadManifest(r); }), false},
      {"ManifestAck", discard([](Reader& r) { return ReadManifestAck(r); }), false},
      {"FileAck", discard([](Reader& r) { return ReadFileAck(r); }), false},
      {"FileAck", discard([](Reader& r) { return ReadFileAckDrain(r); }), true},
      {"ChunkAck", discard([](Reader& r) { return ReadChunkAck(r); }), false},
      {"TransferAck", discard([](Reader& r) { return ReadTransferAck(r); }), false},
      {"TransferAck", discard([](Reader& r) { return ReadTransferAckDrain(r); }), true},
      {"SmallFileQueryAck", discard([](Reader& r) { return ReadSmallFileQueryAck(r); }), false},
      {"SmallFileQueryAck", discard([](Reader& r) { return ReadSmallFileQueryAckDrain(r); }), true},
  };
}

TEST(ReplyReaders, TurnPeerErrorsShortErrorsAndWrongTypesIntoErrors) {
  const auto peer = encode([](Writer& w) { return WriteError(w, {1, "receiver cancelled"}); });
  const auto ack = encode([](Writer& w) { return WriteChunkAck(w, 1); });
  for (const auto& rr : replyReaders()) {
    SCOPED_TRACE(rr.expected);
    {
      MemoryReader in(peer);
      auto r = rr.read(in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "receiver cancelled");
      EXPECT_EQ(r.error().kind(), ErrorKind::kPeer);
    }
    // Every prefix of the error message, from the type byte alone up to one byte short, must give
    // the fixed disconnect text and not a partial peer text.
    for (std::size_t cut = 1; cut < peer.size(); ++cut) {
      MemoryReader in{std::span(peer).first(cut)};
      auto r = rr.read(in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "peer disconnected (failed to read details)") << cut;
    }
    // A stray ChunkAck is the wrong type for plain readers; drains skip it and meet the next.
    std::vector<std::uint8_t> stream = ack;
    // 25 is 0x19, the ChunkAck type byte that WriteChunkAck emits.
    int type = 25;
    // Drain readers skip the ChunkAck, so an unknown byte 99 follows for them to refuse.
    if (rr.drains) {
      stream.push_back(99);
      type = 99;
    } else if (std::string_view(rr.expected) == "ChunkAck") {
      // For the ChunkAck reader a ChunkAck is not the wrong type, so a TransferAck frame (type 7)
      // is fed instead.
      stream = hex("07 00000001 0000000000000001");
      type = 7;
    }
    MemoryReader in(stream);
    auto r = rr.read(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), Sprintf("expected %s, got type %d", rr.expected, type));
  }
}

TEST(DrainReaders, SkipAnyNumberOfChunkAcks) {
  // Zero acks checks the drain also works when the reply comes first; 300 checks it loops and does
  // not just skip a fixed count.
  for (int acks : {0, 1, 5, 300}) {
    std::vector<std::uint8_t> prefix;
    for (int i = 0; i < acks; ++i) {
      auto a = encode([i](Writer& w) { return WriteChunkAck(w, i); });
      prefix.insert(prefix.end(), a.begin(), a.end());
    }
    auto with = [&prefix](std::vector<std::uint8_t> tail) {
      tail.insert(tail.begin(), prefix.begin(), prefix.end());
      return tail;
    };
    testing::BytesReader a(with(encode([](Writer& w) {
                             return WriteFileAck(w, {kActionResume, 42});
                           })),
                           3);
    auto fa = ReadFileAckDrain(a);
    ASSERT_TRUE(fa) << fa.error().message();
    EXPECT_EQ(*fa, (FileAck{kActionResume, 42}));

    auto tBytes = with(encode([](Writer& w) { return WriteTransferAck(w, {3, 99}); }));
    MemoryReader t(tBytes);
    auto ta = ReadTransferAckDrain(t);
    ASSERT_TRUE(ta) << ta.error().message();
    EXPECT_EQ(*ta, (TransferAck{3, 99}));

    std::vector<std::uint16_t> idx{0, 2, 65535};
    auto qBytes = with(encode([&idx](Writer& w) { return WriteSmallFileQueryAck(w, idx); }));
    MemoryReader q(qBytes);
    auto qa = ReadSmallFileQueryAckDrain(q);
    ASSERT_TRUE(qa) << qa.error().message();
    EXPECT_EQ(*qa, idx);

    // A peer error behind the acks must come out as its text, like the plain readers.
    auto eBytes = with(encode([](Writer& w) { return WriteError(w, {1, "sender error: x"}); }));
    MemoryReader e(eBytes);
    auto ea = ReadFileAckDrain(e);
    ASSERT_FALSE(ea);
    EXPECT_EQ(ea.error().message(), "sender error: x");
  }
  // A stream that ends inside a ChunkAck is cut short, not mistaken for a reply.
  auto cut = hex("19 0000");
  MemoryReader in(cut);
  auto r = ReadTransferAckDrain(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnexpectedEof);
}

TEST(FileStream, EveryMessageRoundTripsAndEveryTruncationFails) {
  // Writers include the type byte; body readers start after it.
  auto body = [](std::vector<std::uint8_t> b) { return std::vector(b.begin() + 1, b.end()); };

  // A non-ASCII path, a size of 2^30 and a negative time stress the string and signed fields.
  FileStart fs{"dir/ünï.bin", 1 << 30, -3, 0600, 7, 12};
  expectDecodes(
      body(encode([&fs](Writer& w) { return WriteFileStart(w, fs); })),
      [](Reader& r) { return readFileStartBody(r); }, fs, false);
  // The resume offset 2^40 + 5 only fits because that field is 8 bytes wide.
  for (FileAck a : {FileAck{kActionAccept, 0}, FileAck{kActionSkip, 0},
                    FileAck{kActionResume, (std::int64_t{1} << 40) + 5}}) {
    expectDecodes(
        encode([&a](Writer& w) { return WriteFileAck(w, a); }),
        [](Reader& r) { return ReadFileAck(r); }, a, true);
  }
  // ReadFileEnd returns a struct; the lambda keeps only the checksum so expectDecodes can compare
  // it.
  auto readEnd = [](Reader& r) -> Result<std::uint32_t> {
    auto e = ReadFileEnd(r);
    if (!e) return fail(e.error());
    return e->Checksum;
  };
  expectDecodes(body(encode([](Writer& w) { return WriteFileEnd(w, 0xdeadbeef); })), readEnd,
                std::uint32_t{0xdeadbeef}, false);
  auto readChunk = [](Reader& r) -> Result<std::int64_t> {
    auto a = ReadChunkAck(r);
    if (!a) return fail(a.error());
    return a->BytesReceived;
  };
  expectDecodes(encode([](Writer& w) { return WriteChunkAck(w, -2); }), readChunk, std::int64_t{-2},
                true);
  TransferComplete tc{100000, std::int64_t{1} << 42, 123456};
  expectDecodes(
      body(encode([&tc](Writer& w) { return WriteTransferComplete(w, tc); })),
      [](Reader& r) { return ReadTransferComplete(r); }, tc, false);
  TransferAck ta{100001, 77};
  expectDecodes(
      encode([&ta](Writer& w) { return WriteTransferAck(w, ta); }),
      [](Reader& r) { return ReadTransferAck(r); }, ta, true);
  ErrorMsg em{1, "receiver error: disk full"};
  expectDecodes(
      body(encode([&em](Writer& w) { return WriteError(w, em); })),
      [](Reader& r) { return ReadError(r); }, em, false);

  // Bytes are i*7 mod 256, so a reordered or shifted payload fails the comparison.
  std::vector<std::uint8_t> payload(300000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto readData = [](Reader& r) -> Result<std::vector<std::uint8_t>> {
    auto m = ReadFileData(r);
    if (!m) return fail(m.error());
    EXPECT_EQ(m->Type, kMsgFileData);
    return m->Payload;
  };
  auto dataBytes = encode([&payload](Writer& w) { return WriteFileData(w, payload); });
  // Cutting a 300 KB message at every offset is slow; a smaller payload shows the same.
  std::vector<std::uint8_t> small(payload.begin(), payload.begin() + 40);
  expectDecodes(encode([&small](Writer& w) { return WriteFileData(w, small); }), readData, small,
                true);
  // The full 300000-byte message must decode in one read call despite the reader's 4096 argument.
  MemoryReader whole(dataBytes, 4096);
  auto got = readData(whole);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload);
}

TEST(FileStream, FileDataWritesHeaderAndPayloadWithoutCopying) {
  auto abc = bytesOf("abc");
  VectorWriter w;
  // The header and the payload go out as two separate writes, with the payload passed straight
  // through.
  ASSERT_TRUE(WriteFileData(w, abc));
  EXPECT_EQ(w.writes, 2u);

  // The frame leaves kFileDataHeaderSize bytes free before the payload; WriteFileDataFrame fills
  // them and sends everything in one write.
  std::vector<std::uint8_t> frame(kFileDataHeaderSize + 3);
  std::copy(abc.begin(), abc.end(), frame.begin() + kFileDataHeaderSize);
  VectorWriter one;
  ASSERT_TRUE(WriteFileDataFrame(one, frame));
  EXPECT_EQ(one.writes, 1u);
  EXPECT_EQ(one.bytes, w.bytes);

  // One byte over kMaxFileDataLength is refused, and nothing reaches the writer.
  std::vector<std::uint8_t> tooBig(static_cast<std::size_t>(kMaxFileDataLength) + 1);
  VectorWriter none;
  EXPECT_FALSE(WriteFileData(none, tooBig));
  EXPECT_TRUE(none.bytes.empty());
}

TEST(FileStream, ReadFileDataStopsAtOtherTypesAndReusesTheBuffer) {
  std::vector<std::uint8_t> stream;
  auto add = [&stream](std::vector<std::uint8_t> b) {
    stream.insert(stream.end(), b.begin(), b.end());
  };
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  add(encode([&chunk](Writer& w) { return WriteFileData(w, chunk); }));
  add(encode([&chunk](Writer& w) { return WriteFileData(w, chunk); }));
  add(encode([](Writer& w) { return WriteFileEnd(w, 0x01020304); }));
  MemoryReader in(stream);

  std::vector<std::uint8_t> buf;
  // ReadFileDataInto returns the message type and puts the payload into the caller's buffer.
  auto t = ReadFileDataInto(in, buf);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kMsgFileData);
  EXPECT_EQ(buf, chunk);
  const std::uint8_t* storage = buf.data();
  t = ReadFileDataInto(in, buf);
  ASSERT_TRUE(t);
  // Both chunks are 1 MiB, so the second read fits the capacity the first one left.
  EXPECT_EQ(buf.data(), storage);  // no new allocation for the second chunk

  // On a type other than file data, ReadFileData returns that type with an empty payload and
  // consumes only the type byte.
  auto end = ReadFileData(in);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Type, kMsgFileEnd);
  EXPECT_TRUE(end->Payload.empty());
  EXPECT_EQ(in.remaining(), 4u);  // the checksum is left for ReadFileEnd
  auto fe = ReadFileEnd(in);
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Checksum, 0x01020304u);
}

TEST(FileStream, RefusesAbsurdFileDataLengthsWithBoundedMemory) {
  const std::pair<const char*, const char*> refused[] = {
      {"04 ffffffff", "invalid file data length: -1"},
      {"04 80000000", "invalid file data length: -2147483648"},
      {"04 01000001", "file data too large: 16777217 > 16777216"},
  };
  for (auto [bytes, want] : refused) {
    testing::BytesReader in(hex(bytes));
    auto r = ReadFileData(in);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().message(), want);
  }
  // The largest allowed length on a stream that stops after a few bytes.
  testing::BytesReader probe(hex("04 01000000 0102030405"));
  std::vector<std::uint8_t> buf;
  auto r = ReadFileDataInto(probe, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnexpectedEof);
  EXPECT_LE(probe.largest, std::size_t{64} << 10);
  EXPECT_LE(buf.capacity(), std::size_t{64} << 10);
}

TEST(Crc32, IncrementalEqualsWhole) {
  auto data = bytesOf("The quick brown fox jumps over the lazy dog");
  Crc32 c;
  EXPECT_EQ(c.value(), 0u);
  // The 43-byte sentence goes in as eight 5-byte pieces and one 3-byte piece; min keeps the last
  // subspan in bounds.
  for (std::size_t i = 0; i < data.size(); i += 5) {
    c.update(std::span(data).subspan(i, std::min<std::size_t>(5, data.size() - i)));
  }
  EXPECT_EQ(c.value(), 0x414fa339u);
  EXPECT_EQ(crc32(data), 0x414fa339u);
}

}  // namespace
}  // namespace zl::protocol
