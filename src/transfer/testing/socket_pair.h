// Test-only links: both ends of a loopback TCP connection as zl::Stream, with poll-based deadlines
// and a Close that shuts the socket down so a blocked Read or Write on another thread returns
// at once.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/io.h"

namespace zl::transfer::testing {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Write(std::span<const std::uint8_t> buf) override;
  void SetReadDeadline(Deadline d) override { readAt_.store(d.at); }
  void SetWriteDeadline(Deadline d) override { writeAt_.store(d.at); }
  void Close() override;

  // Bytes that went through Write / Read so far.
  std::uint64_t bytesWritten() const { return written_.load(); }
  std::uint64_t bytesRead() const { return read_.load(); }

 private:
  Result<void> waitFor(short events, TimePoint at, const char* op);

  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> readAt_{TimePoint::max()};
  std::atomic<TimePoint> writeAt_{TimePoint::max()};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
};

// Two connected streams over 127.0.0.1 (an ephemeral port, closed again at once). `bufferBytes` > 0
// sets both socket buffers (small buffers make a writer block early, which pacing tests need).
std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>> makeSocketPair(
    int bufferBytes = 0);

}  // namespace zl::transfer::testing
