// Storing SmallFileBatches: every path of a batch is checked and its directory opened on the
// message loop, then writer threads store the files while the loop reads the next messages.
// One batch is on its way to disk at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "transfer/receiver.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

constexpr auto kWait = std::chrono::seconds(180);
constexpr std::size_t kMaxWriters = 8;

// Writer threads for one batch: no more than there are cores (more only spin on each other's
// locks), but two at least, so that one writes while another waits for the disk.
std::size_t writerCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMaxWriters);
}
// A batch larger than this is stored before the next message is read, so that at most one
// such batch is held while the next one arrives.
constexpr std::int64_t kMaxBytesWhileReading = 8 << 20;

}  // namespace

Result<SimpleReceiver::BatchPlan> SimpleReceiver::planSmallFileBatch(
    const OutputDir& out, DirCache& dirs,
    const std::vector<protocol::SmallFileBatchEntryView>& entries) {
  BatchPlan plan;
  plan.jobs.reserve(entries.size());
  std::optional<std::shared_ptr<const DirCache::Dir>> lastDir;
  std::string lastParent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string rel = sanitizePath(entry.Path);
    std::string path = out.join(rel);
    if (rel.empty() || !isStrictlyBelow(out.root(), path)) {
      return fail(pathTraversalError(entry.Path));
    }
    if (isProtectedFile(path)) continue;
    const std::size_t slash = rel.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view{} : std::string_view(rel).substr(0, slash);
    // Files of one directory come one after the other; a failed directory is tried once.
    if (!lastDir || parent != lastParent) {
      auto dir = dirs.get(parent, true, entry.Path);
      if (!dir && dir.error().is(ErrorKind::kPathTraversal)) {
        // A link on the way refuses the whole batch; a directory that cannot be made only
        // fails the files below it, when they are written.
        return fail(dir.error());
      }
      lastDir = dir ? std::move(*dir) : nullptr;
      lastParent = parent;
    }
    BatchWriter::Job job;
    job.entry = i;
    job.dir = *lastDir;
    job.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    job.path = std::move(path);
    plan.jobs.push_back(std::move(job));
    plan.bytes += entry.Size;
  }
  return plan;
}

Result<void> SimpleReceiver::handleBatch(Stream& conn, Session& s) {
  log("  [v8] 收到 SmallFileBatch");
  protocol::SmallFileBatchView batch;
  batch.payload = std::move(s.spareBuffer);
  if (auto r = protocol::ReadSmallFileBatchInto(conn, batch); !r) {
    return fail(r.error().wrap("read small file batch"));
  }
  auto plan = planSmallFileBatch(*s.out, *s.dirs, batch.entries);
  if (!plan) return fail(plan.error().wrap("write small file batch"));
  if (auto r = finishWritingBatch(s); !r) return r;

  s.transferBytes += plan->bytes;
  BytesReceived += plan->bytes;
  auto writing = std::make_unique<WritingBatch>();
  writing->bytes = plan->bytes;
  writing->transferBytes = s.transferBytes;
  writing->skipped = FilesSkipped;
  if (!plan->jobs.empty()) {
    writing->writer =
        std::make_unique<BatchWriter>(std::move(batch), std::move(plan->jobs), writerCount());
  } else {
    s.spareBuffer = std::move(batch.payload);
  }
  s.writing = std::move(writing);
  // The acknowledgement counts bytes that arrived; it need not wait for the disk.
  s.unacked += plan->bytes;
  if (s.unacked >= chunkAckIntervalFor(connType_)) {
    conn.SetWriteDeadline(Deadline::after(kWait));
    if (auto w = protocol::WriteChunkAck(conn, s.transferBytes); !w) {
      return fail(w.error().wrap("send chunk ack (batch)"));
    }
    s.unacked = 0;
  }
  if (plan->bytes > kMaxBytesWhileReading) return finishWritingBatch(s);
  return {};
}

Result<void> SimpleReceiver::finishWritingBatch(Session& s) {
  if (!s.writing) return {};
  std::unique_ptr<WritingBatch> batch = std::move(s.writing);
  std::vector<std::pair<std::string, std::int64_t>> completed;
  int failed = 0;
  if (batch->writer) {
    const BatchWriter& w = *batch->writer;
    batch->writer->wait();
    completed.reserve(w.jobs().size());
    for (std::size_t i = 0; i < w.jobs().size(); ++i) {
      const auto& entry = w.entry(w.jobs()[i]);
      if (const auto& err = w.errors()[i]) {
        log(Sprintf("  [批量] ⚠️ 写入失败 %s: %v", entry.Path, *err));
        fileAction(entry.Path, entry.Size, "failed", 0, err->message());
        noteFailed(entry.Path);
        ++failed;
        continue;
      }
      completed.emplace_back(entry.Path, entry.Size);
    }
    if (failed > 0) log(Sprintf("  [批量] %d/%d 文件写入失败 (已跳过)", failed, w.jobs().size()));
  }
  const auto written = static_cast<int>(completed.size());
  if (batch->writer) s.spareBuffer = batch->writer->takePayload();
  batch->writer.reset();

  FilesReceived += written;
  const int index = static_cast<int>(batch->skipped + FilesReceived);
  if (onProgress_) {
    onProgress_(batch->bytes, batch->bytes, batch->transferBytes, s.totalSize, index, s.totalFiles,
                Sprintf("batch %d files", written));
  }
  // The files are reported complete once they are on stable storage; the flush runs beside the
  // next messages instead of holding the link up.
  s.stored.push_back(StoredBatch{std::move(completed), index, s.flusher->ask()});
  return reportFlushed(s, false);
}

Result<void> SimpleReceiver::reportFlushed(Session& s, bool all) {
  if (auto err = s.flusher->error()) return fail(err->wrap("sync received files"));
  const std::uint64_t flushed = s.flusher->flushed();
  while (!s.stored.empty() && (all || s.stored.front().flush <= flushed)) {
    const StoredBatch batch = std::move(s.stored.front());
    s.stored.pop_front();
    for (const auto& [path, size] : batch.completed) {
      fileAction(path, size, "accept");
      if (onFileComplete_) onFileComplete_(path, size, batch.index, s.totalFiles);
    }
  }
  return {};
}

}  // namespace zl::transfer
