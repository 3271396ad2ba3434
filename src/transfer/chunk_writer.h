// Storing the chunks of one received file on a thread of its own, so that writing a chunk
// overlaps reading and decrypting the next.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/aligned_buffer.h"
#include "base/result.h"

namespace zl::transfer {

// The buffers a ChunkWriter fills and writes in turn; owned by the caller so that they outlive
// one file.
using ChunkBuffers = std::array<AlignedBuffer, 4>;

// Writes a stream of chunks to one open file in order, a few chunks behind the caller.
//
// Whole pages at page-aligned offsets bypass the page cache (O_DIRECT) where the file system
// allows it: on a fast link, copying into the cache costs the receiver more than decrypting.
// Everything else is written the usual way; large files written that way are handed to the
// disk as they grow (write-behind), so that their final fsync has little left to do.
//
// A failed write cuts the file back to the chunks written whole before it (stamped with the
// modification time, when one is set), so that a later attempt can resume from there; nothing
// more is written after it.
class ChunkWriter {
 public:
  struct Options {
    std::int64_t offset = 0;              // the file's size where the stream starts
    std::optional<std::int64_t> modTime;  // stamped after every chunk
    bool direct = false;                  // try to write around the page cache
    bool writeBehind = false;             // start writeback of cached pages as they fill
    bool background = false;              // write on a thread of its own (else in submit)
  };

  ChunkWriter(int fd, std::string path, Options opts, ChunkBuffers& bufs);
  // Writes what is queued, then ends the thread.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // The buffer to fill with the next chunk; waits while every buffer is queued.
  AlignedBuffer& buffer();
  // Queues the buffer of the last buffer() call. Fails with the first write error, if one has
  // happened (after which nothing more is written).
  [[nodiscard]] Result<void> submit();
  // Waits until every queued chunk is written; fails with the first write error.
  [[nodiscard]] Result<void> finish();

 private:
  static constexpr std::size_t kBuffers = std::tuple_size_v<ChunkBuffers>;

  void run();
  Result<void> store(std::span<const std::uint8_t> chunk);
  void setDirect(bool on);

  const int fd_;
  const std::string path_;
  const Options opts_;
  bool direct_ = false;
  std::int64_t written_ = 0;  // bytes stored by whole chunks

  std::mutex mu_;
  std::condition_variable cv_;
  ChunkBuffers& bufs_;
  std::size_t head_ = 0;    // next buffer to write
  std::size_t queued_ = 0;  // buffers filled and not yet written
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace zl::transfer
