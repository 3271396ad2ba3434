// Streaming one accepted file: FileData chunks of up to 1 MiB, paced by ChunkAcks, then FileEnd
// with the CRC-32 of what was sent.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "protocol/crc32.h"
#include "protocol/file_stream.h"
#include "transfer/sender.h"

namespace zl::transfer {

namespace {
constexpr std::size_t kChunkSize = 1048576;
constexpr auto kWriteWait = std::chrono::seconds(180);
}  // namespace

Result<SimpleSender::StreamResult> SimpleSender::sendFileData(
    Stream& conn, const protocol::FileEntry& entry, int index, int total, std::int64_t& progress,
    std::int64_t offset, std::int64_t unacked) {
  const std::string path = fullPath(entry.Path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const Error openErr = sysError("open", path, errno);
    // The receiver has accepted the file already: close it with an empty stream, which it
    // finds short of the announced size and drops.
    log(Sprintf("  ⚠️ 跳过无法访问的文件: %s (%v)", entry.Path, openErr));
    fileAction(entry.Path, entry.Size, "failed", 0, openErr.message());
    conn.SetWriteDeadline(Deadline::after(kWriteWait));
    (void)protocol::WriteFileEnd(conn, 0);
    return StreamResult{0, unacked, false};
  }
  if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(sysError("seek", path, errno).wrap(Sprintf("seek to offset %d", offset)));
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  if (frame_.size() != protocol::kFileDataHeaderSize + kChunkSize) {
    frame_.assign(protocol::kFileDataHeaderSize + kChunkSize, 0);
  }
  const std::int64_t interval = chunkAckIntervalFor(connType_);
  const std::int64_t progressAtEntry = progress;
  protocol::Crc32 crc;
  std::int64_t sent = 0;
  std::optional<Error> readError;
  std::span<std::uint8_t> data(frame_.data() + protocol::kFileDataHeaderSize, kChunkSize);
  // The stream ends where the file ends now, or as soon as it has run past the size announced
  // in FileStart: a file that grows while read is not followed for ever.
  while (offset + sent <= entry.Size) {
    if (cancelled()) return fail(*ctx_->err());
    ssize_t n = ::read(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = sysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    crc.update(data.first(len));
    conn.SetWriteDeadline(Deadline::after(kWriteWait));
    auto frame = std::span(frame_.data(), protocol::kFileDataHeaderSize + len);
    if (auto w = protocol::WriteFileDataFrame(conn, frame); !w) return fail(w.error());
    sent += static_cast<std::int64_t>(len);
    progress = progressAtEntry + sent;
    if (onProgress_) {
      onProgress_(offset + sent, entry.Size, progress, totalSize_, index, total, entry.Path);
    }
    unacked += static_cast<std::int64_t>(len);
    if (!relay() && unacked >= interval) {
      if (auto a = readChunkAckWithRetry(conn); !a) {
        return fail(a.error().wrap("waiting for chunk ack"));
      }
      unacked = 0;
    }
  }
  conn.SetWriteDeadline(Deadline::after(kWriteWait));
  if (auto w = protocol::WriteFileEnd(conn, crc.value()); !w) return fail(w.error());
  progress = progressAtEntry + sent;
  if (onProgress_) {
    onProgress_(offset + sent, entry.Size, progress, totalSize_, index, total, entry.Path);
  }
  // What the receiver checks: the length. A read error after the last announced byte changes
  // nothing it gets.
  const bool whole = offset + sent == entry.Size;
  if (!whole) {
    if (readError) {
      log(Sprintf("  ⚠️ 读取失败, 未完整发送: %s (%v)", entry.Path, *readError));
    } else {
      log(Sprintf(
          "  ⚠️ 文件在读取时已改变, 未完整发送: %s (扫描时 %d 字节, 读到 "
          "%d "
          "字节)",
          entry.Path, entry.Size, offset + sent));
    }
  }
  return StreamResult{sent, unacked, whole};
}

}  // namespace zl::transfer
