// Sending a run of small files: one query round trip, then the files the receiver lacks in one
// SmallFileBatch.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/fd.h"
#include "base/format.h"
#include "protocol/small_files.h"
#include "transfer/sender.h"

namespace zl::transfer {
namespace {

constexpr auto kWait = std::chrono::seconds(180);
// Files of a run may have grown since the scan; a batch carries at most this much data so that
// it stays well inside what a receiver accepts and memory stays bounded. A file that would
// cross it is left out like an unreadable one.
constexpr std::int64_t kBatchDataBudget = 32 << 20;

// Reads the files of a run, each relative to its directory, which is opened once for all its
// files in a row; without touching their access times where the files allow it.
class RunReader {
 public:
  // `prefix` is the base path with a trailing slash: prefix + relative path is a full path.
  explicit RunReader(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends the whole file `rel` as it is now to the started entry of `batch`, when it holds
  // at most `limit` bytes. `scanned` is its size at the scan: one read of one byte more finds
  // the end of an unchanged file. On failure part of the file may have been appended.
  Result<void> read(const std::string& rel, std::int64_t scanned, std::int64_t limit,
                    protocol::SmallFileBatchBuilder& batch) {
    UniqueFd fd = open(rel);
    if (!fd) return fail(sysError("open", full(rel), errno));
    // Bytes taken so far, and how many this read may take in all.
    std::size_t got = 0;
    auto want = static_cast<std::size_t>(std::min(scanned, limit)) + 1;
    for (;;) {
      if (got == want) {
        if (static_cast<std::int64_t>(got) > limit) {
          return fail(ErrorKind::kOther,
                      Sprintf("%s grew past %d bytes since the scan", full(rel), limit));
        }
        want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(want) * 2, limit + 1));
      }
      auto room = batch.room(want - got);
      ssize_t n = ::read(fd.get(), room.data(), room.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", full(rel), errno));
      }
      if (n == 0) return {};
      batch.commit(static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      // The scanned size, and room left over: the end of the file.
      if (static_cast<std::int64_t>(got) == scanned && got < want) return {};
    }
  }

 private:
  UniqueFd open(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (!dir_ || parent != dirRel_) {
      // O_PATH needs no read permission on the directory, as opening by the full path does not.
      dir_.reset(::open(full(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      dirRel_ = parent;
    }
    const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    for (;;) {
      const int flags = O_RDONLY | O_CLOEXEC | (noAtime_ ? O_NOATIME : 0);
      int fd = dir_ ? ::openat(dir_.get(), name, flags) : ::open(full(rel).c_str(), flags);
      // Only the owner (or a privileged user) may leave the access time alone.
      if (fd < 0 && errno == EPERM && noAtime_) {
        noAtime_ = false;
        continue;
      }
      return UniqueFd(fd);
    }
  }

  std::string full(const std::string& rel) const { return prefix_ + rel; }

  std::string prefix_;
  std::string dirRel_;
  UniqueFd dir_;
  bool noAtime_ = true;
};

}  // namespace

Result<SimpleSender::BatchResult> SimpleSender::sendSmallFileBatch(
    Stream& conn, std::span<const protocol::FileEntry* const> run, std::int64_t& progress,
    std::int64_t unacked, int total) {
  std::vector<protocol::SmallFileQueryEntry> query;
  query.reserve(run.size());
  for (const auto* e : run) query.push_back({e->Path, e->Size, e->ModTime});
  conn.SetWriteDeadline(Deadline::after(kWait));
  if (auto w = protocol::WriteSmallFileQuery(conn, query); !w) {
    return fail(w.error().wrap("write small file query"));
  }
  conn.SetReadDeadline(Deadline::after(kWait));
  auto has =
      relay() ? protocol::ReadSmallFileQueryAckDrain(conn) : protocol::ReadSmallFileQueryAck(conn);
  if (!has) return fail(has.error().wrap("read small file query ack"));
  std::unordered_set<std::uint16_t> present(has->begin(), has->end());
  const int receiverHas = static_cast<int>(has->size());

  const int skipIndex = static_cast<int>(receiverHas + FilesSkipped + FilesSent + FilesFailed);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!present.count(static_cast<std::uint16_t>(i))) continue;
    progress += run[i]->Size;
    BytesSkipped += run[i]->Size;
    fileAction(run[i]->Path, run[i]->Size, "skip");
    if (onFileSkip_) onFileSkip_(run[i]->Path, run[i]->Size, skipIndex, total, "exists");
  }

  protocol::SmallFileBatchBuilder& batch = batchBuilder_;
  batch.clear();
  std::vector<std::pair<const std::string*, std::int64_t>> sent;  // path, size as sent
  sent.reserve(run.size());
  std::int64_t dataBytes = 0;
  int vanished = 0;
  int unreadable = 0;
  RunReader reader(fullPath(""));
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (present.count(static_cast<std::uint16_t>(i))) continue;
    const protocol::FileEntry& e = *run[i];
    if (auto b = batch.begin(e.Path, e.ModTime, e.Permissions); !b) return fail(b.error());
    if (e.Size > 0) {
      if (auto read = reader.read(e.Path, e.Size, kBatchDataBudget - dataBytes, batch); !read) {
        batch.cancel();
        log(Sprintf("  ⚠️ 批量跳过: %s (%v)", e.Path, read.error()));
        // Deleted since the scan: skipped. There but unreadable: a file that failed.
        if (read.error().is(ErrorKind::kNotExist)) {
          noteSkipped(e.Path);
          fileAction(e.Path, e.Size, "skip", 0, read.error().message());
          ++vanished;
        } else {
          noteFailed(e.Path);
          fileAction(e.Path, e.Size, "failed", 0, read.error().message());
          ++unreadable;
        }
        progress += e.Size;
        continue;
      }
    }
    const std::int64_t size = batch.end();
    fileAction(e.Path, e.Size, "accept");
    dataBytes += size;
    sent.emplace_back(&e.Path, size);
  }
  const int leftOut = receiverHas + vanished;
  // noteFailed has counted the unreadable files already.
  const std::int64_t done = FilesSkipped + FilesSent + FilesFailed;

  if (sent.empty()) {
    if (onProgress_) {
      onProgress_(0, 0, progress, totalSize_, static_cast<int>(leftOut + done), total,
                  Sprintf("skipped %d files", receiverHas));
    }
    return BatchResult{0, leftOut, unacked};
  }

  const auto n = static_cast<std::int64_t>(sent.size());
  conn.SetWriteDeadline(Deadline::after(
      std::max<Duration>(kWait, std::chrono::seconds((dataBytes + 64 * n) / 51200 * 2))));
  if (auto w = batch.write(conn); !w) return fail(w.error());
  progress += dataBytes;
  const int index = static_cast<int>(done + leftOut + 1);
  if (onProgress_) {
    onProgress_(dataBytes, dataBytes, progress, totalSize_, index, total,
                Sprintf("batch %d files", sent.size()));
  }
  log(Sprintf("\r  [批量 %d 文件, 跳过 %d] ✅ %.2f MB | 总: %.1f%%", sent.size(), receiverHas,
              static_cast<double>(dataBytes) / 1048576.0, percentOf(progress, totalSize_)));
  if (onFileComplete_) {
    for (const auto& [path, size] : sent) onFileComplete_(*path, size, index, total);
  }
  unacked += dataBytes;
  if (!relay() && unacked >= chunkAckIntervalFor(connType_)) {
    if (auto a = readChunkAckWithRetry(conn); !a) {
      return fail(a.error().wrap("waiting for chunk ack (after batch)"));
    }
    unacked = 0;
  }
  return BatchResult{static_cast<int>(sent.size()), leftOut, unacked};
}

}  // namespace zl::transfer
