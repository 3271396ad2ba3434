/*
 * Tests ChunkWriter the way the receiver drives it, through buffer(), submit() and finish(), under
 * every mix of inline or background writing and cached or direct I/O. The first test prefills the
 * file with a resumed head and appends chunks of assorted sizes. It then checks the bytes, the
 * modification time, and that O_DIRECT is off once the writer is gone. The second test makes the
 * third of six chunks fail partway through a file size limit. It checks that the error comes back
 * and that the file is cut to the two whole chunks and still stamped.
 */
#include "transfer/chunk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace zl::transfer {
namespace {

// The same size and seed always give the same bytes, so the expected file can be built alongside
// the chunks that are fed.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Feeds `chunks` through a writer the way the receiver does: fill buffer(), submit().
Result<void> feed(ChunkWriter& w, const std::vector<std::vector<std::uint8_t>>& chunks) {
  for (const auto& c : chunks) {
    AlignedBuffer& b = w.buffer();
    b.resize(c.size());
    // An empty chunk is still submitted, with size zero and nothing copied.
    if (!c.empty()) std::memcpy(b.data(), c.data(), c.size());
    if (auto r = w.submit(); !r) return r;
  }
  return w.finish();
}

TEST(ChunkWriter, StoresEveryChunkInOrderWhateverTheAlignment) {
  struct Case {
    const char* name;
    std::size_t head;                 // bytes already in the file (a resume)
    std::vector<std::size_t> chunks;  // sizes of the chunks written after them
  };
  // A head of 1000 bytes puts the stream's offset inside a page, so direct I/O is never switched
  // on for that case; a chunk of 1000, 777 or 5000 bytes is not whole pages and switches it off
  // for every chunk after it.
  const Case cases[] = {
      {"whole pages, then a short tail", 0, {1 << 20, 1 << 20, 1 << 20, 1000}},
      {"resume at a page boundary", 8192, {1 << 20, 4096, 777}},
      {"resume inside a page", 1000, {1 << 20, 1 << 20}},
      {"an unaligned chunk in the middle", 0, {1 << 20, 5000, 1 << 20}},
      {"more chunks than buffers", 0, std::vector<std::size_t>(11, 64 << 10)},
      {"nothing", 0, {}},
  };
  zl::testing::TempDir dir;
  // One set of buffers serves every writer in turn, since the caller owns them across files.
  ChunkBuffers bufs;
  for (const auto& c : cases) {
    for (const bool background : {false, true}) {
      for (const bool direct : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (background ? ", background" : ", inline") +
                     (direct ? ", direct" : ", cached"));
        const auto path = dir / "f.bin";
        std::vector<std::uint8_t> want = bytes(c.head, 9);
        {
          std::ofstream(path, std::ios::binary | std::ios::trunc)
              .write(reinterpret_cast<const char*>(want.data()),
                     static_cast<std::streamsize>(want.size()));
        }
        std::vector<std::vector<std::uint8_t>> chunks;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
          chunks.push_back(bytes(c.chunks[i], static_cast<std::uint8_t>(i + 1)));
          want.insert(want.end(), chunks.back().begin(), chunks.back().end());
        }
        // With O_APPEND every write lands after the head bytes, which is the offset the writer is
        // told.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd);
        {
          // Options in order: offset is the head size, then modTime, direct, writeBehind on, and
          // background.
          ChunkWriter w(fd.get(), path.string(),
                        {static_cast<std::int64_t>(c.head), 1650000000, direct, true, background},
                        bufs);
          ASSERT_TRUE(feed(w, chunks));
        }
        // The fd outlives the writer, so the writer's destructor must clear any O_DIRECT it set.
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_DIRECT, 0) << "direct I/O left switched on";
        fd.reset();
        EXPECT_TRUE(slurp(path) == want);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Only a stored chunk stamps the time, so with no chunks the file keeps the time it got
        // when it was created here.
        if (!chunks.empty()) EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
      }
    }
  }
}

// Turns a file size limit into a full disk for this process: writes past `limit` fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The handler is switched before the limit is lowered and restored after the limit is lifted, so
  // no write meets the limit while the default action is in place.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST(ChunkWriter, AFailedWriteCutsBackToWholeChunksAndStopsWriting) {
  zl::testing::TempDir dir;
  ChunkBuffers bufs;
  for (const bool background : {false, true}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::string(background ? "background" : "inline") +
                   (direct ? ", direct" : ", cached"));
      const auto path = dir / "f.bin";
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      // Six 1 MiB chunks against a limit of (5 << 20) / 2 = 2.5 MiB: two fit, and the third stores
      // 0.5 MiB and fails. The writer must then cut the file back to 2 MiB (2 << 20).
      std::vector<std::vector<std::uint8_t>> chunks(6, bytes(1 << 20, 3));
      Result<void> fed;
      {
        // The third chunk is stored in part before the limit stops it.
        FileSizeLimit limit((5 << 20) / 2);
        ChunkWriter w(fd.get(), path.string(), {0, 1600000000, direct, true, background}, bufs);
        fed = feed(w, chunks);
        // finish() repeats the stored first error rather than succeeding once the queue has
        // drained.
        EXPECT_FALSE(w.finish());
      }
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error().sysErrno(), EFBIG) << fed.error().message();
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      EXPECT_EQ(st.st_size, 2 << 20);
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    }
  }
}

}  // namespace
}  // namespace zl::transfer
