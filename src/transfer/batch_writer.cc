/*
 * Splits a batch's jobs into runs that share a directory. It starts writer threads that claim
 * whole runs through the atomic next_ counter, and each job's outcome goes into its own errors_
 * slot. wait() or the destructor joins the threads, after which errors() and takePayload() may be
 * read.
 */
#include "transfer/batch_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "transfer/file_ops.h"

namespace zl::transfer {

BatchWriter::BatchWriter(protocol::SmallFileBatchView batch, std::vector<Job> jobs,
                         std::size_t writers)
    : batch_(std::move(batch)), jobs_(std::move(jobs)), errors_(jobs_.size()) {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    // Runs are found by comparing the directory pointers of neighbouring jobs. Dirs A, A, B, A
    // give groups_ {0, 2, 3, 4}: three runs, plus the job count as end marker.
    if (i == 0 || jobs_[i].dir != jobs_[i - 1].dir) groups_.push_back(i);
  }
  groups_.push_back(jobs_.size());
  // No more threads than runs: with no jobs groups_ is {0}, so no thread starts.
  const std::size_t count = std::min(std::max<std::size_t>(writers, 1), groups_.size() - 1);
  writers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) writers_.emplace_back([this] { run(); });
}

BatchWriter::~BatchWriter() { wait(); }

void BatchWriter::wait() {
  for (auto& w : writers_) {
    if (w.joinable()) w.join();
  }
}

void BatchWriter::run() {
  // next_++ hands each run to exactly one thread; a thread stops once its claimed index has no end
  // marker after it.
  for (std::size_t g = next_++; g + 1 < groups_.size(); g = next_++) {
    for (std::size_t i = groups_[g]; i < groups_[g + 1]; ++i) {
      try {
        errors_[i] = store(jobs_[i]);
      } catch (...) {
        errors_[i] =
            Error(ErrorKind::kOther, "write: unexpected exception", "unexpected exception", 0);
      }
    }
  }
}

std::optional<Error> BatchWriter::store(const Job& job) const {
  if (!job.dir || !job.dir->fd) {
    return Error(ErrorKind::kOther, Sprintf("open %s: directory unavailable", job.path),
                 "directory unavailable", 0);
  }
  const At at{job.dir->fd.get(), job.name, job.path};
  // A stale partial file from an earlier attempt goes; a directory that held no files when
  // this attempt opened it has none.
  if (!job.dir->noFiles) {
    const std::string partial = job.name + ".partial";
    (void)::unlinkat(at.dir, partial.c_str(), 0);
  }
  const auto& e = batch_.entries[job.entry];
  auto stored = storeWholeFile(at, e.Data, e.Permissions, e.ModTime);
  if (!stored) return stored.error();
  return std::nullopt;
}

}  // namespace zl::transfer
