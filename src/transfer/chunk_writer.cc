#include "transfer/chunk_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/file_ops.h"

namespace zl::transfer {
namespace {

// Write-behind step: every this many bytes the range just written is handed to the disk and
// the range before it is waited for, which also bounds the dirty pages one file holds.
constexpr std::int64_t kWriteBehind = 8 << 20;

// Starts writeback of [from, to) and waits for the step before it. Only a hint: errors are
// left to the final fsync, which reports them.
void writeBehind(int fd, std::int64_t from, std::int64_t to) {
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
  if (from >= kWriteBehind) {
    (void)::sync_file_range(
        fd, from - kWriteBehind, kWriteBehind,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

bool pageAligned(std::int64_t n) {
  return n % static_cast<std::int64_t>(AlignedBuffer::kAlign) == 0;
}

}  // namespace

ChunkWriter::ChunkWriter(int fd, std::string path, Options opts, ChunkBuffers& bufs)
    : fd_(fd), path_(std::move(path)), opts_(opts), bufs_(bufs) {
  if (opts_.direct && pageAligned(opts_.offset)) setDirect(true);
  if (opts_.background) thread_ = std::thread([this] { run(); });
}

ChunkWriter::~ChunkWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (direct_) setDirect(false);
}

void ChunkWriter::setDirect(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return;
  if (::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0) direct_ = on;
}

AlignedBuffer& ChunkWriter::buffer() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queued_ < kBuffers; });
  return bufs_[(head_ + queued_) % kBuffers];
}

Result<void> ChunkWriter::submit() {
  if (!thread_.joinable()) {
    // Written here and now: the buffer is always the first one.
    if (error_) return fail(*error_);
    if (auto stored = store(bufs_[head_].span()); !stored) error_ = stored.error();
    if (error_) return fail(*error_);
    return {};
  }
  {
    std::lock_guard lock(mu_);
    if (error_) return fail(*error_);
    ++queued_;
  }
  cv_.notify_all();
  return {};
}

Result<void> ChunkWriter::finish() {
  if (!thread_.joinable()) {
    if (error_) return fail(*error_);
    return {};
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queued_ == 0; });
  if (error_) return fail(*error_);
  return {};
}

void ChunkWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return queued_ > 0 || stop_; });
    if (queued_ == 0) return;  // stopped with nothing left
    AlignedBuffer& chunk = bufs_[head_];
    const bool failed = error_.has_value();
    lock.unlock();
    std::optional<Error> err;
    if (!failed) {
      if (auto stored = store(chunk.span()); !stored) err = stored.error();
    }
    lock.lock();
    if (err && !error_) error_ = std::move(err);
    head_ = (head_ + 1) % kBuffers;
    --queued_;
    cv_.notify_all();
  }
}

Result<void> ChunkWriter::store(std::span<const std::uint8_t> chunk) {
  const std::int64_t at = opts_.offset + written_;
  const auto len = static_cast<std::int64_t>(chunk.size());
  // Direct I/O takes whole pages only; the first chunk that is not (the file's tail) turns it
  // off for good.
  if (direct_ && !pageAligned(len)) setDirect(false);
  auto wrote = writeAll(fd_, chunk, path_);
  if (!wrote && direct_ && wrote.error().sysErrno() == EINVAL) {
    // The file system refused this direct write after all: write it again, and the rest,
    // through the cache.
    setDirect(false);
    if (::ftruncate(fd_, static_cast<off_t>(at)) == 0 &&
        ::lseek(fd_, static_cast<off_t>(at), SEEK_SET) >= 0) {
      wrote = writeAll(fd_, chunk, path_);
    }
  }
  if (!wrote) {
    // A failed write (a full disk, say) may have stored part of this chunk. Cut the file back
    // to the chunks written whole and stamp it as after any good chunk, so that the next
    // attempt resumes from there.
    if (::ftruncate(fd_, static_cast<off_t>(at)) == 0 && opts_.modTime) {
      stampModTime(fd_, *opts_.modTime);
    }
    return wrote;
  }
  written_ += len;
  if (opts_.modTime) stampModTime(fd_, *opts_.modTime);
  if (opts_.writeBehind && !direct_) {
    const std::int64_t step = at - at % kWriteBehind;
    if (at + len >= step + kWriteBehind) writeBehind(fd_, step, step + kWriteBehind);
  }
  return {};
}

}  // namespace zl::transfer
