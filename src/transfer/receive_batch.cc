// Storing one SmallFileBatch: every path is checked and its directory opened first, then up to
// eight writer threads write the files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "transfer/dir_cache.h"
#include "transfer/file_ops.h"
#include "transfer/receiver.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

constexpr std::size_t kMaxWriters = 8;

struct WriteJob {
  const protocol::SmallFileBatchEntry* entry = nullptr;
  std::shared_ptr<const DirCache::Dir> dir;  // null: the directory could not be made
  std::string name;
  std::string path;  // for messages
};

}  // namespace

Result<SimpleReceiver::BatchWritten> SimpleReceiver::receiveSmallFileBatch(
    const OutputDir& out, DirCache& dirs, std::vector<protocol::SmallFileBatchEntry>& entries) {
  std::vector<WriteJob> jobs;
  jobs.reserve(entries.size());
  BatchWritten result;
  std::optional<std::shared_ptr<const DirCache::Dir>> lastDir;
  std::string lastParent;
  for (const auto& entry : entries) {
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
    WriteJob job;
    job.dir = *lastDir;
    job.entry = &entry;
    job.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    job.path = std::move(path);
    jobs.push_back(std::move(job));
    result.bytes += entry.Size;
  }
  if (jobs.empty()) return BatchWritten{};

  std::vector<std::optional<Error>> errors(jobs.size());
  std::atomic<std::size_t> next{0};
  auto writer = [&jobs, &errors, &next] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const WriteJob& job = jobs[i];
      if (!job.dir || !job.dir->fd) {
        errors[i] = Error(ErrorKind::kOther, Sprintf("open %s: directory unavailable", job.path),
                          "directory unavailable", 0);
        continue;
      }
      const At at{job.dir->fd.get(), job.name, job.path};
      // A stale partial file from an earlier attempt goes; a directory that held no files
      // when this attempt opened it has none.
      if (!job.dir->noFiles) {
        const std::string partial = job.name + ".partial";
        (void)::unlinkat(at.dir, partial.c_str(), 0);
      }
      auto stored = storeWholeFile(at, job.entry->Data, job.entry->Permissions, job.entry->ModTime);
      if (!stored) errors[i] = stored.error();
    }
  };
  {
    std::vector<std::jthread> writers;
    const std::size_t count = std::min(kMaxWriters, jobs.size());
    for (std::size_t i = 1; i < count; ++i) writers.emplace_back(writer);
    writer();
  }

  int failed = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (errors[i]) {
      log(Sprintf("  [批量] ⚠️ 写入失败 %s: %v", jobs[i].entry->Path, *errors[i]));
      fileAction(jobs[i].entry->Path, jobs[i].entry->Size, "failed", 0, errors[i]->message());
      noteFailed(jobs[i].entry->Path);
      ++failed;
      continue;
    }
    result.completed.emplace_back(jobs[i].entry->Path, jobs[i].entry->Size);
    ++result.written;
  }
  if (failed > 0) log(Sprintf("  [批量] %d/%d 文件写入失败 (已跳过)", failed, jobs.size()));
  return result;
}

}  // namespace zl::transfer
