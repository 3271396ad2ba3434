// Sending a run of small files: one query round trip, then the files the receiver lacks in one
// SmallFileBatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The whole file as it is now, when it holds at most `limit` bytes.
Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path, std::int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (st.st_size > limit) {
    return fail(ErrorKind::kOther, Sprintf("%s grew to %d bytes since the scan", path, st.st_size));
  }
  std::vector<std::uint8_t> data;
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (static_cast<std::int64_t>(got) > limit) {
        return fail(ErrorKind::kOther, Sprintf("%s grew past %d bytes while read", path, limit));
      }
      data.resize(data.size() * 2);
    }
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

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

  std::vector<protocol::SmallFileBatchEntry> entries;
  entries.reserve(run.size());
  std::int64_t dataBytes = 0;
  int vanished = 0;
  int unreadable = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (present.count(static_cast<std::uint16_t>(i))) continue;
    const protocol::FileEntry& e = *run[i];
    protocol::SmallFileBatchEntry out;
    out.Path = e.Path;
    out.ModTime = e.ModTime;
    out.Permissions = e.Permissions;
    if (e.Size > 0) {
      auto data = readWholeFile(fullPath(e.Path), kBatchDataBudget - dataBytes);
      if (!data) {
        log(Sprintf("  ⚠️ 批量跳过: %s (%v)", e.Path, data.error()));
        // Deleted since the scan: skipped. There but unreadable: a file that failed.
        if (data.error().is(ErrorKind::kNotExist)) {
          noteSkipped(e.Path);
          fileAction(e.Path, e.Size, "skip", 0, data.error().message());
          ++vanished;
        } else {
          noteFailed(e.Path);
          fileAction(e.Path, e.Size, "failed", 0, data.error().message());
          ++unreadable;
        }
        progress += e.Size;
        continue;
      }
      out.Data = std::move(*data);
    }
    out.Size = static_cast<std::int64_t>(out.Data.size());
    fileAction(e.Path, e.Size, "accept");
    dataBytes += out.Size;
    entries.push_back(std::move(out));
  }
  const int leftOut = receiverHas + vanished;
  // noteFailed has counted the unreadable files already.
  const std::int64_t done = FilesSkipped + FilesSent + FilesFailed;

  if (entries.empty()) {
    if (onProgress_) {
      onProgress_(0, 0, progress, totalSize_, static_cast<int>(leftOut + done), total,
                  Sprintf("skipped %d files", receiverHas));
    }
    return BatchResult{0, leftOut, unacked};
  }

  const auto n = static_cast<std::int64_t>(entries.size());
  conn.SetWriteDeadline(Deadline::after(
      std::max<Duration>(kWait, std::chrono::seconds((dataBytes + 64 * n) / 51200 * 2))));
  if (auto w = protocol::WriteSmallFileBatch(conn, entries); !w) return fail(w.error());
  progress += dataBytes;
  const int index = static_cast<int>(done + leftOut + 1);
  if (onProgress_) {
    onProgress_(dataBytes, dataBytes, progress, totalSize_, index, total,
                Sprintf("batch %d files", entries.size()));
  }
  log(Sprintf("\r  [批量 %d 文件, 跳过 %d] ✅ %.2f MB | 总: %.1f%%", entries.size(), receiverHas,
              static_cast<double>(dataBytes) / 1048576.0, percentOf(progress, totalSize_)));
  if (onFileComplete_) {
    for (const auto& e : entries) onFileComplete_(e.Path, e.Size, index, total);
  }
  unacked += dataBytes;
  if (!relay() && unacked >= chunkAckIntervalFor(connType_)) {
    if (auto a = readChunkAckWithRetry(conn); !a) {
      return fail(a.error().wrap("waiting for chunk ack (after batch)"));
    }
    unacked = 0;
  }
  return BatchResult{static_cast<int>(entries.size()), leftOut, unacked};
}

}  // namespace zl::transfer
