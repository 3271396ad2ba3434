// Storing one SmallFileBatch: every path is checked and its directory opened first, then up to
// eight writer threads write the files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "base/format.h"
#include "transfer/file_ops.h"
#include "transfer/receiver.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

constexpr std::size_t kMaxWriters = 8;

struct WriteJob {
  const protocol::SmallFileBatchEntry* entry = nullptr;
  At at;
};

}  // namespace

Result<SimpleReceiver::BatchWritten> SimpleReceiver::receiveSmallFileBatch(
    const OutputDir& out, std::vector<protocol::SmallFileBatchEntry>& entries) {
  // Directories of this batch, opened once each; the jobs refer to these descriptors.
  std::map<std::string, UniqueFd> dirs;
  std::vector<WriteJob> jobs;
  BatchWritten result;
  for (const auto& entry : entries) {
    const std::string rel = sanitizePath(entry.Path);
    if (rel.empty() || !isStrictlyBelow(out.root(), out.join(rel))) {
      return fail(pathTraversalError(entry.Path));
    }
    if (isProtectedFile(out.join(rel))) continue;
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    auto found = dirs.find(parent);
    if (found == dirs.end()) {
      auto fd = out.openDir(parent, true, 0755, entry.Path);
      if (!fd) {
        // A link on the way refuses the whole batch; a directory that cannot be made only
        // fails the files below it, when they are written.
        if (fd.error().is(ErrorKind::kPathTraversal)) {
          return fail(fd.error());
        }
        found = dirs.emplace(parent, UniqueFd()).first;
      } else {
        found = dirs.emplace(parent, std::move(*fd)).first;
      }
    }
    WriteJob job;
    job.entry = &entry;
    job.at = At{found->second.get(), slash == std::string::npos ? rel : rel.substr(slash + 1),
                out.join(rel)};
    jobs.push_back(std::move(job));
    result.bytes += entry.Size;
  }
  if (jobs.empty()) return BatchWritten{};

  std::vector<std::optional<Error>> errors(jobs.size());
  std::atomic<std::size_t> next{0};
  auto writer = [&jobs, &errors, &next] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const WriteJob& job = jobs[i];
      if (job.at.dir < 0) {
        errors[i] = Error(ErrorKind::kOther, Sprintf("open %s: directory unavailable", job.at.path),
                          "directory unavailable", 0);
        continue;
      }
      const std::string partial = job.at.name + ".partial";
      (void)::unlinkat(job.at.dir, partial.c_str(), 0);
      auto wrote = fuseWriteFile(job.at, job.entry->Data, job.entry->Permissions);
      if (!wrote) {
        errors[i] = wrote.error();
        continue;
      }
      if (!setTimesAt(job.at, job.entry->ModTime)) {
        errors[i] = sysError("set times", job.at.path, errno);
      }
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
