// Stores the files of one small-file batch on writer threads while the caller goes on with the
// link: the next batch is read off the wire while this one goes to disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "protocol/small_files.h"
#include "transfer/dir_cache.h"

namespace zl::transfer {

class BatchWriter {
 public:
  // One file to store: entry number `entry` of the batch, as `name` in `dir` (null: the directory
  // could not be made, and the job fails). `path` is the full path, for messages.
  struct Job {
    std::size_t entry = 0;
    std::shared_ptr<const DirCache::Dir> dir;
    std::string name;
    std::string path;
  };

  // Starts storing every job on up to `writers` threads (at least one). Jobs in one directory
  // in a row go to one thread, as files made in the same directory at once only wait for each
  // other. A stale partial file of a job's name is removed first, unless its directory held no
  // files when it was opened.
  BatchWriter(protocol::SmallFileBatchView batch, std::vector<Job> jobs, std::size_t writers);
  // Waits for the writers.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Blocks until every job has been tried. Callable once, from the thread that made the writer.
  void wait();
  // After wait(): the outcome of each job in order (nullopt: stored), and the entries.
  const std::vector<std::optional<Error>>& errors() const { return errors_; }
  const std::vector<Job>& jobs() const { return jobs_; }
  const protocol::SmallFileBatchEntryView& entry(const Job& job) const {
    return batch_.entries[job.entry];
  }
  // After wait(): the payload buffer, for the next batch to be read into.
  std::vector<std::uint8_t> takePayload() { return std::move(batch_.payload); }

 private:
  void run();
  std::optional<Error> store(const Job& job) const;

  protocol::SmallFileBatchView batch_;
  const std::vector<Job> jobs_;
  std::vector<std::size_t> groups_;           // where each run of jobs in one directory starts
  std::vector<std::optional<Error>> errors_;  // element i written only by the job's writer
  std::atomic<std::size_t> next_{0};          // the next group to take
  std::vector<std::jthread> writers_;         // last: stopped before what they use goes
};

}  // namespace zl::transfer
