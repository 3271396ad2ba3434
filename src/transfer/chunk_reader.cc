/*
 * Reads a file into a ring of four caller-owned frames, either inline in next() or on a background
 * thread. That thread reads ahead into frames that next() is not holding. Both sides share head_,
 * queued_, taken_ and ended_ under mu_.
 */
#include "transfer/chunk_reader.h"

#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace zl::transfer {

ChunkReader::ChunkReader(int fd, std::string path, Options opts, ChunkFrames& frames)
    : fd_(fd), path_(std::move(path)), opts_(opts), frames_(frames) {
  for (auto& f : frames_) {
    if (f.size() != opts_.headroom + opts_.chunkSize) f.assign(opts_.headroom + opts_.chunkSize, 0);
  }
  if (opts_.background) thread_ = std::thread([this] { run(); });
}

ChunkReader::~ChunkReader() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool ChunkReader::readOne(std::vector<std::uint8_t>& frame) {
  // The limit is checked before reading, so the chunk that crosses it is still read. With limit
  // 8197 and 4096-byte chunks, the third chunk brings read_ to 12288 and only the fourth call
  // stops.
  if (read_ > opts_.limit) return false;
  std::span<std::uint8_t> data(frame.data() + opts_.headroom, opts_.chunkSize);
  for (;;) {
    const ssize_t n = ::read(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = sysError("read", path_, errno);
      return false;
    }
    if (n == 0) return false;
    const auto len = static_cast<std::size_t>(n);
    crc_.update(data.first(len));
    read_ += static_cast<std::int64_t>(len);
    frame.resize(opts_.headroom + len);
    return true;
  }
}

void ChunkReader::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The frame next() returned last is still being sent: it counts as taken.
    cv_.wait(lock, [this] { return stop_ || queued_ + (taken_ ? 1 : 0) < kFrames; });
    if (stop_) return;
    // The wait guarantees this slot is neither queued nor held by next(), so it is filled without
    // the lock.
    auto& frame = frames_[(head_ + queued_) % kFrames];
    lock.unlock();
    frame.resize(opts_.headroom + opts_.chunkSize);
    const bool more = readOne(frame);
    lock.lock();
    if (!more) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    ++queued_;
    cv_.notify_all();
  }
}

std::span<std::uint8_t> ChunkReader::next() {
  if (!thread_.joinable()) {
    auto& frame = frames_[0];
    frame.resize(opts_.headroom + opts_.chunkSize);
    if (!readOne(frame)) return std::span(frame.data(), opts_.headroom);
    return frame;
  }
  std::unique_lock lock(mu_);
  // The caller is done with the previous frame, so the reader may refill it now.
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return queued_ > 0 || ended_; });
  // Queued frames are always handed out before the end is reported.
  if (queued_ == 0) return std::span(frames_[head_].data(), opts_.headroom);
  auto& frame = frames_[head_];
  head_ = (head_ + 1) % kFrames;
  --queued_;
  taken_ = true;
  return frame;
}

}  // namespace zl::transfer
