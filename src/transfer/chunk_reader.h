// Reading one file a few chunks ahead of the stream that sends it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "protocol/crc32.h"

namespace zl::transfer {

// The buffers a ChunkReader fills in turn; owned by the caller so that they outlive one file.
using ChunkFrames = std::array<std::vector<std::uint8_t>, 4>;

// Reads a file in chunks of up to `chunkSize` bytes on a thread of its own, so that the next
// chunks are read, and their CRC-32 taken, while the current one is encrypted and sent. Each
// chunk comes with `headroom` free bytes in front of it, for a message header written in place.
//
// It reads until the end of the file, a read error, or the first chunk that takes it past
// `limit` bytes (a file that grows while read is not followed for ever).
class ChunkReader {
 public:
  struct Options {
    std::size_t chunkSize = 1 << 20;
    std::size_t headroom = 0;
    std::int64_t limit = 0;
    bool background = false;  // read ahead on a thread of its own (else in next())
  };

  ChunkReader(int fd, std::string path, Options opts, ChunkFrames& frames);
  // Stops reading ahead and ends the thread.
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next chunk with its headroom, valid until the next call; only the headroom when the
  // reading has ended (see readError).
  std::span<std::uint8_t> next();
  // Once next() has returned the end: the read error that ended it, if any.
  const std::optional<Error>& readError() const { return error_; }
  // Once next() has returned the end: the CRC-32 of every chunk returned.
  std::uint32_t crc() const { return crc_.value(); }

 private:
  static constexpr std::size_t kFrames = std::tuple_size_v<ChunkFrames>;

  void run();
  // Reads the next chunk into `frame`; false at the end (error_ set on a read error).
  bool readOne(std::vector<std::uint8_t>& frame);

  const int fd_;
  const std::string path_;
  const Options opts_;
  ChunkFrames& frames_;
  std::int64_t read_ = 0;  // bytes read so far; the reading side's alone
  protocol::Crc32 crc_;    // the reading side's until the end is seen
  std::optional<Error> error_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t head_ = 0;    // the frame next() returns next
  std::size_t queued_ = 0;  // frames read and not yet returned
  bool taken_ = false;      // next() has returned frame head_ - 1, still in use
  bool ended_ = false;      // the reading side has seen the end
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zl::transfer
