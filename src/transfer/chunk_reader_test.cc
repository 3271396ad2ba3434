/*
 * Tests ChunkReader, inline and in the background, on files of chosen sizes. It covers the bytes
 * and CRC returned, where the limit stops reading, how a read error is kept, and destroying the
 * reader mid-file. Chunks are 4096 bytes with 5 bytes of headroom throughout.
 */
#include "transfer/chunk_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace zl::transfer {
namespace {

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  // Without the i / 251 term the pattern would repeat every 256 bytes. Every 4096-byte chunk would
  // then be identical, so a repeated or swapped chunk would go unnoticed.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

struct Read {
  std::string data;
  int chunks = 0;
  std::uint32_t crc = 0;
  bool error = false;
};

Read readAll(int fd, ChunkReader::Options opts) {
  ChunkFrames frames;
  ChunkReader r(fd, "f", opts, frames);
  Read got;
  for (;;) {
    auto frame = r.next();
    EXPECT_GE(frame.size(), opts.headroom);
    // A frame holding only the headroom marks the end of reading.
    if (frame.size() == opts.headroom) break;
    EXPECT_LE(frame.size() - opts.headroom, opts.chunkSize);
    got.data.append(reinterpret_cast<const char*>(frame.data() + opts.headroom),
                    frame.size() - opts.headroom);
    ++got.chunks;
  }
  got.crc = r.crc();
  got.error = r.readError().has_value();
  return got;
}

TEST(ChunkReader, ReadsUpToTheEndOrOneChunkPastTheLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t limit;
    std::size_t want;  // bytes returned
  };
  // With a limit of 2 * 4096 + 5 or 2 * 4096, read_ is 8192 and still within the limit before the
  // third chunk. That chunk is read, and 3 * 4096 bytes come back.
  const Case cases[] = {
      {"empty", 0, 0, 0},
      {"shorter than a chunk", 1000, 1000, 1000},
      {"whole chunks", 3 * 4096, 3 * 4096, 3 * 4096},
      {"a byte more", 3 * 4096 + 1, 3 * 4096 + 1, 3 * 4096 + 1},
      // Grew after the scan: the chunk that crosses the announced size is the last one.
      {"grown past the limit", 40 * 4096, 2 * 4096 + 5, 3 * 4096},
      {"grown by whole chunks", 40 * 4096, 2 * 4096, 3 * 4096},
      {"more chunks than frames", 50 * 4096 + 3, 50 * 4096 + 3, 50 * 4096 + 3},
  };
  zl::testing::TempDir dir;
  for (const auto& c : cases) {
    for (const bool background : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (background ? ", background" : ", inline"));
      const std::string data = bytes(c.size);
      // Truncating stops a smaller case from reading bytes left behind by a larger one.
      std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << data;
      UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      auto got = readAll(fd.get(), {4096, 5, c.limit, background});
      EXPECT_EQ(got.data.size(), c.want);
      EXPECT_TRUE(got.data == data.substr(0, c.want));
      EXPECT_FALSE(got.error);
      protocol::Crc32 crc;
      crc.update(
          std::span(reinterpret_cast<const std::uint8_t*>(got.data.data()), got.data.size()));
      EXPECT_EQ(got.crc, crc.value());
    }
  }
}

TEST(ChunkReader, AReadErrorEndsTheStreamAndIsKept) {
  zl::testing::TempDir dir;
  for (const bool background : {false, true}) {
    // Reading a directory descriptor fails with EISDIR, so the first next() returns only the 5
    // headroom bytes.
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ChunkFrames frames;
    ChunkReader r(fd.get(), "d", {4096, 5, 1 << 20, background}, frames);
    EXPECT_EQ(r.next().size(), 5u);
    ASSERT_TRUE(r.readError());
    EXPECT_EQ(r.readError()->sysErrno(), EISDIR);
  }
}

// Ending the reader while it is reading ahead (the link failed mid-file) neither blocks nor
// leaves its thread behind.
TEST(ChunkReader, EndsWhileReadingAhead) {
  zl::testing::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << bytes(64 * 4096);
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ChunkFrames frames;
  ChunkReader r(fd.get(), "f", {4096, 5, 64 * 4096, true}, frames);
  // After one chunk the reader thread fills the free frames and waits. The destructor must wake it
  // through stop_ and join it.
  EXPECT_EQ(r.next().size(), 4096u + 5);
}

}  // namespace
}  // namespace zl::transfer
