/*
 * Drives the sending side of a transfer. NewSimpleSender scans each named path into one entry
 * list, relative to the first path's parent, and totals the file sizes. runTransfer sends the
 * manifest and waits for its ack. It then goes through the non-directory entries in list order,
 * packing runs of small files into batches and sending the rest one at a time. Each single file
 * goes FileStart, then an ack that can skip, resume or accept, then the data; a TransferComplete
 * and its ack finish the run. The path lists sit behind skippedMu_ and the active stream behind
 * connMu_, so Close can close it from another thread.
 */
#include "transfer/sender.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "connect/unified_listener.h"
#include "protocol/file_stream.h"
#include "protocol/manifest.h"
#include "transfer/errors.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

using protocol::FileEntry;
using std::chrono::seconds;

// Files up to 64 KiB may be batched. A batch holds at most 500 files and 4 MiB of content.
constexpr std::int64_t kSmallFileMax = 65536;
constexpr std::size_t kBatchMaxFiles = 500;
constexpr std::int64_t kBatchMaxBytes = 4194304;
constexpr double kMiB = 1048576.0;

// On relay links replies can wait behind the whole backlog the relay still holds: allow 2 s
// per 50 KiB of it.
Duration relayWait(Duration floor, std::int64_t bytes) {
  // Integer division. Example: a 10 MiB backlog gives 10485760 / 51200 = 204, times 2 = 408 s,
  // which beats a 180 s floor.
  return std::max<Duration>(floor, seconds(bytes / 51200 * 2));
}

}  // namespace

Result<std::unique_ptr<SimpleSender>> NewSimpleSender(const std::vector<std::string>& paths,
                                                      const state::TlsCertificate& cert,
                                                      const ScanProgressFn& onScan,
                                                      const LogFn& log) {
  auto id = state::DeviceIDFromCert(cert);
  if (!id) return fail(id.error().wrap("get device ID"));
  if (paths.empty()) return fail(ErrorKind::kOther, "no paths provided");

  std::unique_ptr<SimpleSender> s(new SimpleSender());
  s->cert_ = cert;
  s->deviceID_ = *id;
  s->hostname_ = localHostname();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& typed = paths[i];
    std::string abs = absPath(typed);
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) {
      return fail(sysError("stat", abs, errno).wrap(Sprintf("stat path %s", typed)));
    }
    // Every later path is made relative to the first path's parent, so one lying elsewhere gets
    // ".." elements in its entry paths.
    if (i == 0) s->basePath_ = parentDir(abs);
    auto entries = scanPathSimple(abs, s->basePath_, onScan, log);
    if (!entries) return fail(entries.error().wrap(Sprintf("scan path %s", typed)));
    for (auto& e : *entries) s->files_.push_back(std::move(e));
  }
  for (const auto& e : s->files_) {
    // Directories carry Size 0 and are left out of the total.
    if (!e.IsDir) s->totalSize_ += e.Size;
  }
  return s;
}

// Counts non-directory entries, matching the TotalFiles the manifest announces.
int SimpleSender::FileCount() const {
  int n = 0;
  for (const auto& e : files_) {
    if (!e.IsDir) ++n;
  }
  return n;
}

std::vector<std::string> SimpleSender::SkippedFilePaths() const {
  std::lock_guard lock(skippedMu_);
  return skippedFilePaths_;
}

std::vector<std::string> SimpleSender::FailedFilePaths() const {
  std::lock_guard lock(skippedMu_);
  return failedFilePaths_;
}

void SimpleSender::noteSkipped(const std::string& path) {
  std::lock_guard lock(skippedMu_);
  skippedFilePaths_.push_back(path);
}

void SimpleSender::noteFailed(const std::string& path) {
  ++FilesFailed;
  std::lock_guard lock(skippedMu_);
  failedFilePaths_.push_back(path);
}

void SimpleSender::resetTransferCounters() {
  FilesSent = 0;
  FilesSkipped = 0;
  BytesSent = 0;
  BytesSkipped = 0;
  FilesFailed = 0;
  std::lock_guard lock(skippedMu_);
  skippedFilePaths_.clear();
  failedFilePaths_.clear();
}

std::string SimpleSender::fullPath(const std::string& rel) const {
  // Avoids a double slash when the base is the root.
  if (basePath_ == "/") return "/" + rel;
  return basePath_ + "/" + rel;
}

void SimpleSender::setActiveConn(std::shared_ptr<Stream> conn) {
  std::lock_guard lock(connMu_);
  activeConn_ = std::move(conn);
}

void SimpleSender::clearActiveConn(const std::shared_ptr<Stream>& conn) {
  std::lock_guard lock(connMu_);
  // Cleared only if still the same stream, so a newer connection set meanwhile is not dropped.
  if (activeConn_ == conn) activeConn_.reset();
}

void SimpleSender::Close() {
  std::shared_ptr<Stream> conn;
  {
    std::lock_guard lock(connMu_);
    conn = std::move(activeConn_);
    activeConn_.reset();
    // Closing under the lock keeps a concurrent setActiveConn from slipping in between.
    if (conn) conn->Close();
  }
  // The listener is closed outside connMu_, after the stream.
  if (auto l = listener()) l->Close();
}

std::shared_ptr<connect::UnifiedListener> SimpleSender::listener() const {
  std::lock_guard lock(listenerMu_);
  return unifiedListener_;
}

Result<void> SimpleSender::transfer(std::shared_ptr<Stream> conn, net::ConnType type) {
  connType_ = type;
  setActiveConn(conn);
  Result<void> result = runTransfer(*conn);
  // After a cancel, the peer is told, then given up to 2 s to close its side before the stream is
  // closed.
  if (cancelled()) {
    notifyPeerDisconnect(conn.get(), "sender cancelled");
    drainUntilPeerCloses(*conn, std::chrono::seconds(2));
  } else if (!result) {
    notifyPeerDisconnect(conn.get(), "sender error: " + PeerNoticeWording(result.error()));
    // A peer that sent its own notice has stopped sending and closes on its side.
    if (!result.error().is(ErrorKind::kPeer)) drainUntilPeerCloses(*conn, std::chrono::seconds(2));
  }
  conn->Close();
  clearActiveConn(conn);
  return result;
}

Result<void> SimpleSender::readChunkAckWithRetry(Stream& conn) {
  constexpr int kRetries = 5;
  for (int k = 0;; ++k) {
    // Waits grow 60, 90, 120, 150, 180, 210 s. That is six reads at most, and only timeouts are
    // retried; any other error returns at once.
    const int waitSec = 60 + 30 * k;
    conn.SetReadDeadline(Deadline::after(seconds(waitSec)));
    auto ack = protocol::ReadChunkAck(conn);
    if (ack) return {};
    if (!ack.error().is(ErrorKind::kTimeout) || k >= kRetries) return fail(ack.error());
    log(Sprintf("  ⚠️ ChunkAck 超时 (等待 %ds)，重试 %d/%d", waitSec, k + 1, kRetries));
  }
}

Result<void> SimpleSender::runTransfer(Stream& conn) {
  const TimePoint startedAt = Clock::now();
  std::vector<const FileEntry*> sendList;
  for (const auto& e : files_) {
    if (!e.IsDir) sendList.push_back(&e);
  }
  const int total = static_cast<int>(sendList.size());

  protocol::Manifest manifest;
  manifest.Version = 8;
  manifest.TotalFiles = total;
  manifest.TotalSize = totalSize_;
  manifest.Hostname = hostname_;
  // The manifest lists directories too, while TotalFiles counts only files.
  manifest.Files = files_;
  log(Sprintf("  [传输] 正在发送文件列表 (%d 个文件)...", total));
  conn.SetWriteDeadline(Deadline::after(seconds(180)));
  auto sizes = protocol::WriteManifest(conn, manifest);
  if (!sizes) return fail(sizes.error().wrap("send manifest"));
  // The file list can be large and is not needed after sending.
  manifest.Files.clear();
  manifest.Files.shrink_to_fit();
  // Guards against dividing by zero for an empty raw size.
  const double ratio = sizes->Raw == 0 ? 0.0
                                       : static_cast<double>(sizes->Compressed) /
                                             static_cast<double>(sizes->Raw) * 100.0;
  log(Sprintf("  [传输] 文件列表已发送 (%dKB → %dKB, 压缩率 %.0f%%), 等待接收端确认...",
              sizes->Raw / 1024, sizes->Compressed / 1024, ratio));

  conn.SetReadDeadline(Deadline::after(seconds(300)));
  auto ack = protocol::ReadManifestAck(conn);
  if (!ack) return fail(ack.error().wrap("read manifest ack"));
  if (onPeerHostname_ && !ack->Hostname.empty()) onPeerHostname_(ack->Hostname);

  log(Sprintf("  [传输] 开始传输 %d 个文件...", total));
  std::int64_t progress = 0;
  std::int64_t unacked = 0;
  for (std::size_t j = 0; j < sendList.size(); ++j) {
    if (cancelled()) return fail(*ctx_->err());
    const FileEntry& entry = *sendList[j];

    if (entry.Size <= kSmallFileMax) {
      // Extends the run while files stay small and limits hold. Example: sizes 1000, 2000 and
      // 70000 stop at the third file, giving a batch of two.
      std::size_t end = j + 1;
      std::int64_t runBytes = entry.Size;
      while (end < sendList.size() && end - j < kBatchMaxFiles &&
             sendList[end]->Size <= kSmallFileMax &&
             runBytes + sendList[end]->Size <= kBatchMaxBytes) {
        runBytes += sendList[end]->Size;
        ++end;
      }
      // A run of one small file falls through and is sent singly.
      if (end - j >= 2) {
        std::span<const FileEntry* const> run(sendList.data() + j, end - j);
        auto batch = sendSmallFileBatch(conn, run, progress, unacked, total);
        if (!batch) return fail(batch.error().wrap(Sprintf("send batch (%d files)", run.size())));
        FilesSent += batch->sent;
        FilesSkipped += batch->leftOut;
        unacked = batch->unacked;
        // The loop's ++j then lands on the first file after the batch.
        j = end - 1;
        continue;
      }
    }

    // 1-based position among files dealt with so far; skipped and failed files count too.
    const int index = static_cast<int>(FilesSkipped + FilesSent + FilesFailed + 1);
    struct stat st {};
    // Only ENOENT counts as deleted. Other stat errors fall through and the file is offered as
    // usual.
    if (::stat(fullPath(entry.Path).c_str(), &st) != 0 && errno == ENOENT) {
      log(Sprintf("\n  ⚠️ 跳过已删除的文件: %s", entry.Path));
      fileAction(entry.Path, entry.Size, "failed", 0, "file no longer exists");
      ++FilesSkipped;
      noteSkipped(entry.Path);
      // Skipped bytes still advance progress, so the percentage can reach 100.
      progress += entry.Size;
      continue;
    }

    protocol::FileStart start;
    start.Path = entry.Path;
    start.Size = entry.Size;
    start.ModTime = entry.ModTime;
    start.Permissions = entry.Permissions;
    start.Index = index;
    start.Total = total;
    conn.SetWriteDeadline(Deadline::after(seconds(180)));
    if (auto w = protocol::WriteFileStart(conn, start); !w) {
      return fail(w.error().wrap(Sprintf("send file start %s", entry.Path)));
    }
    if (relay() && onWaitingConfirm_) onWaitingConfirm_(entry.Path, entry.Size);

    // On relay links the wait grows with the file's size, via relayWait, above a 180 s floor.
    conn.SetReadDeadline(
        Deadline::after(relay() ? relayWait(seconds(180), entry.Size) : Duration(seconds(180))));
    auto fileAck = relay() ? protocol::ReadFileAckDrain(conn) : protocol::ReadFileAck(conn);
    if (!fileAck) return fail(fileAck.error().wrap(Sprintf("read file ack %s", entry.Path)));

    if (fileAck->Action == protocol::kActionSkip) {
      ++FilesSkipped;
      BytesSkipped += entry.Size;
      progress += entry.Size;
      fileAction(entry.Path, entry.Size, "skip");
      if (onFileSkip_) onFileSkip_(entry.Path, entry.Size, index, total, "exists");
      continue;
    }
    std::int64_t offset = 0;
    if (fileAck->Action == protocol::kActionResume) {
      fileAction(entry.Path, entry.Size, "resume", fileAck->Offset);
    } else {
      fileAction(entry.Path, entry.Size, "accept");
    }
    const std::int64_t progressBefore = progress;
    if (onFileStart_) onFileStart_(entry.Path, entry.Size, index, total);
    if (fileAck->Action == protocol::kActionResume) {
      offset = fileAck->Offset;
      log(Sprintf("  [传输] 续传 %s (从 %.2f MB)", entry.Path, static_cast<double>(offset) / kMiB));
      // Bytes the receiver already holds count as done before streaming starts.
      progress += offset;
    }
    auto streamed = sendFileData(conn, entry, index, total, progress, offset, unacked);
    if (!streamed) return fail(streamed.error().wrap(Sprintf("send file %s", entry.Path)));
    unacked = streamed->unacked;
    if (!streamed->whole) {
      // The receiver finds the length wrong and drops the file; it counts as dealt with.
      noteFailed(entry.Path);
      // Progress becomes exactly one file further on, whatever part was streamed.
      progress = progressBefore + entry.Size;
      continue;
    }
    ++FilesSent;
    log(Sprintf("\r  [%d/%d] ✅ %.2f MB | 总: %.1f%%", index, total,
                static_cast<double>(entry.Size) / kMiB, percentOf(progress, totalSize_)));
    if (onFileComplete_) onFileComplete_(entry.Path, entry.Size, index, total);
  }

  protocol::TransferComplete complete;
  complete.FilesTransferred = static_cast<std::int32_t>(FilesSent.load());
  // progress includes skipped bytes and resume offsets, not only bytes actually written.
  complete.BytesTransferred = progress;
  complete.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt).count();
  conn.SetWriteDeadline(Deadline::after(seconds(180)));
  if (auto w = protocol::WriteTransferComplete(conn, complete); !w) {
    return fail(w.error().wrap("send transfer complete"));
  }
  if (relay() && onWaitingConfirm_) onWaitingConfirm_("", progress);
  conn.SetReadDeadline(
      Deadline::after(relay() ? relayWait(seconds(600), progress) : Duration(seconds(120))));
  auto done = relay() ? protocol::ReadTransferAckDrain(conn) : protocol::ReadTransferAck(conn);
  if (!done) return fail(done.error().wrap("read transfer ack"));
  log(Sprintf("\n\n  ✅ 传输完成: %d 文件, %.2f MB", done->FilesReceived,
              static_cast<double>(done->BytesReceived) / kMiB));

  auto logLine = [this](const std::string& l) { log(l); };
  std::vector<std::string> skipped = SkippedFilePaths();
  logPathList(logLine,
              Sprintf("  ⚠️ 跳过 %d 个文件 (无权限/已删除):", skipped.size()),
              skipped);
  std::vector<std::string> failed = FailedFilePaths();
  logPathList(logLine, Sprintf("  ❌ %d 个文件发送失败 (无法读取或读取时已改变):", failed.size()),
              failed);
  // Set only after the final ack, so BytesSent stays 0 on any failed run unless reset elsewhere.
  BytesSent = progress;
  return {};
}

}  // namespace zl::transfer
