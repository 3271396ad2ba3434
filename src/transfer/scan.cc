/*
 * Builds the entry list for one named path. scanPathSimple stats the path and returns one entry
 * for a non-directory; for a directory it hands the open descriptor to Scanner. Scanner walks with
 * the calling thread plus eight worker threads, listing each directory with getdents64 and
 * stat-ing names relative to its descriptor. Walkers pass entries in batches through a bounded
 * queue to one collector thread, which appends them in arrival order. A count of outstanding walks
 * under walkMu_ tells run when the tree is done. Then workers stop, the queue is closed and
 * drained, and the ticker, which reported every 50 ms, is stopped before one final report.
 */
#include "transfer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

using protocol::FileEntry;

// Counted in entries, not batches; push still admits a larger batch when the queue is empty.
constexpr std::size_t kResultCapacity = 1000;  // entries waiting for the collector
constexpr int kExtraWalkers = 8;               // besides the root walker
constexpr auto kTickInterval = std::chrono::milliseconds(50);
// Entries a walker gathers before it hands them to the collector in one go; a directory's
// entry is always handed over before anything beneath it can be walked.
constexpr std::size_t kHandOffBatch = 128;
constexpr std::size_t kDentsBufferSize = 64 * 1024;

// A directory's device and inode. The chain of these from the root down is how a link back to an
// ancestor is recognised.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Directories get Size 0. Only the 0777 bits of the mode are kept, so 04751 becomes 0751. ModTime
// keeps whole seconds.
FileEntry entryFromStat(std::string path, const struct stat& st, bool isDir) {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = isDir ? 0 : static_cast<std::int64_t>(st.st_size);
  e.ModTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  e.Permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  e.IsDir = isDir;
  return e;
}

std::string childPath(const std::string& parent, std::string_view name) {
  // A relative path of "." makes children plain names instead of "./name".
  if (parent == ".") return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append("/").append(name);
  return out;
}

// Names in a directory, sorted, without "." and "..". False when listing fails.
bool listNames(int fd, std::vector<char>& buf, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    // Reads the descriptor's entries directly until a read returns 0. A read interrupted by a
    // signal is retried; any other error ends the listing as a failure.
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.data() + off);
      // The offset moves past the record before the "." and ".." check, so skipping one cannot
      // loop on the same record.
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  // Sorting makes each directory's listing order independent of the file system and of thread
  // timing.
  std::sort(names.begin(), names.end());
  return true;
}

class Scanner {
 public:
  Scanner(const ScanProgressFn& onProgress, const LogFn& log)
      : onProgress_(onProgress), log_(log) {}

  std::vector<FileEntry> run(UniqueFd rootFd, FileEntry rootEntry, DirId rootId) {
    // The root is counted and queued before any thread starts, so it is always the first entry of
    // the result.
    entries_.fetch_add(1);
    std::string rootRel = rootEntry.Path;
    std::vector<FileEntry> first;
    first.push_back(std::move(rootEntry));
    push(std::move(first));

    std::jthread collector([this] { collect(); });
    std::jthread ticker([this](std::stop_token stop) { tick(stop); });
    std::vector<std::jthread> walkers;
    for (int i = 0; i < kExtraWalkers; ++i) {
      walkers.emplace_back([this](std::stop_token stop) { workerLoop(stop); });
    }

    // The root walk is counted before it runs, so the wait below cannot see zero early. Each child
    // walk is also counted before its parent's endWalk, so zero means the whole tree is done.
    beginWalk();
    {
      std::vector<char> dents(kDentsBufferSize);
      walk(std::move(rootFd), rootRel, {rootId}, dents);
    }
    {
      std::unique_lock lock(walkMu_);
      walkDone_.wait(lock, [this] { return outstanding_ == 0; });
    }
    for (auto& w : walkers) w.request_stop();
    // Clearing the jthreads joins them. Idle workers wake on the stop request, and busy ones
    // finish their walk first.
    walkers.clear();
    // Closed only after every walker has pushed its last batch. The collector drains what remains,
    // then returns.
    closeResults();
    collector.join();
    ticker.request_stop();
    ticker.join();
    // Runs after the ticker has joined, so this is always the last progress call.
    if (onProgress_) onProgress_(snapshot());
    return std::move(result_);
  }

 private:
  // A subdirectory handed to a worker: its open descriptor, its relative path, and the DirIds of
  // all its ancestors including itself.
  struct Task {
    UniqueFd fd;
    std::string rel;
    std::vector<DirId> chain;
  };

  ScanProgress snapshot() const {
    ScanProgress p;
    p.TotalFiles = p.ScannedFiles = entries_.load();
    p.TotalBytes = bytes_.load();
    return p;
  }

  void tick(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // The predicate is always false, so this acts as a 50 ms sleep that a stop request cuts
      // short. The check on the next line then leaves the loop.
      if (cv.wait_for(lock, stop, kTickInterval, [] { return false; })) break;
      if (stop.stop_requested()) break;
      if (onProgress_) onProgress_(snapshot());
    }
  }

  // Results queue: bounded by entries; a walker waits while it is full.
  void push(std::vector<FileEntry> batch) {
    if (batch.empty()) return;
    std::unique_lock lock(resMu_);
    resNotFull_.wait(
        lock, [this, &batch] { return queued_ == 0 || queued_ + batch.size() <= kResultCapacity; });
    queued_ += batch.size();
    results_.push_back(std::move(batch));
    resNotEmpty_.notify_one();
  }

  void closeResults() {
    std::lock_guard lock(resMu_);
    resClosed_ = true;
    resNotEmpty_.notify_all();
  }

  void collect() {
    for (;;) {
      std::vector<FileEntry> batch;
      {
        std::unique_lock lock(resMu_);
        resNotEmpty_.wait(lock, [this] { return resClosed_ || !results_.empty(); });
        // Empty here means the queue was closed and fully drained.
        if (results_.empty()) return;
        batch = std::move(results_.front());
        results_.pop_front();
        queued_ -= batch.size();
        // notify_all, because several walkers may be waiting with batches of different sizes.
        resNotFull_.notify_all();
      }
      for (auto& e : batch) result_.push_back(std::move(e));
    }
  }

  void beginWalk() {
    std::lock_guard lock(walkMu_);
    ++outstanding_;
  }
  void endWalk() {
    std::lock_guard lock(walkMu_);
    if (--outstanding_ == 0) walkDone_.notify_all();
  }

  // Hands the walk to an idle extra walker if one is free, without waiting.
  bool trySubmit(Task& task) {
    std::lock_guard lock(walkMu_);
    // freeSlots_ counts idle workers. When none is idle, walk descends inline instead, so a
    // subdirectory never waits in a queue behind busy workers.
    if (freeSlots_ == 0) return false;
    --freeSlots_;
    tasks_.push_back(std::move(task));
    taskReady_.notify_one();
    return true;
  }

  void workerLoop(std::stop_token stop) {
    std::vector<char> dents(kDentsBufferSize);
    for (;;) {
      Task task;
      {
        std::unique_lock lock(walkMu_);
        // Returns false only on a stop request with no task waiting, and the thread then exits.
        if (!taskReady_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      walk(std::move(task.fd), task.rel, std::move(task.chain), dents);
      std::lock_guard lock(walkMu_);
      // The slot comes back only after the walk, including any subdirectories walked inline, has
      // finished.
      ++freeSlots_;
    }
  }

  // Walks one directory (already counted as outstanding) and marks it done on every path.
  void walk(UniqueFd dir, const std::string& rel, std::vector<DirId> chain,
            std::vector<char>& dents) {
    std::vector<std::string> names;
    // If listing fails, the directory's own entry has already been sent. Nothing beneath it is
    // added, but endWalk still runs.
    if (listNames(dir.get(), dents, names)) {
      std::vector<FileEntry> pending;
      for (const std::string& name : names) {
        struct stat st {};
        // Flags 0 follow links, so a link counts as its target: a file link gets the target's
        // size, and a dangling link fails here and is skipped.
        if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0) continue;  // dangling or vanished
        std::string path = childPath(rel, name);
        if (S_ISDIR(st.st_mode)) {
          DirId id{st.st_dev, st.st_ino};
          // The chain holds only this walk's ancestors. A link to the root or to ".." is logged
          // and skipped, while a link to a directory beside the path is walked again.
          if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
            emitLog(log_, Sprintf("  [传输] 跳过指向上级目录的链接: %s", path));
            continue;
          }
          entries_.fetch_add(1);
          // Files gathered so far go out together with the directory's entry. This keeps list
          // order and queues the directory before anything beneath it.
          pending.push_back(entryFromStat(path, st, true));
          push(std::move(pending));
          pending.clear();
          UniqueFd sub(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
          if (!sub) continue;  // listed, but nothing beneath it
          // Counted before the hand-off, so outstanding_ cannot reach zero while this subdirectory
          // is still unwalked.
          beginWalk();
          // Each branch gets its own copy of the chain, extended by this directory.
          Task task{std::move(sub), std::move(path), chain};
          task.chain.push_back(id);
          if (!trySubmit(task)) walk(std::move(task.fd), task.rel, std::move(task.chain), dents);
        } else if (S_ISREG(st.st_mode)) {
          entries_.fetch_add(1);
          bytes_.fetch_add(static_cast<std::int64_t>(st.st_size));
          pending.push_back(entryFromStat(std::move(path), st, false));
          if (pending.size() >= kHandOffBatch) {
            push(std::move(pending));
            pending.clear();
          }
        }
      }
      // The remaining batch; push returns at once if it is empty.
      push(std::move(pending));
    }
    endWalk();
  }

  const ScanProgressFn& onProgress_;
  const LogFn& log_;
  std::atomic<std::int64_t> entries_{0};
  std::atomic<std::int64_t> bytes_{0};

  std::mutex resMu_;
  std::condition_variable resNotEmpty_;
  std::condition_variable resNotFull_;
  std::deque<std::vector<FileEntry>> results_;
  std::size_t queued_ = 0;
  bool resClosed_ = false;
  std::vector<FileEntry> result_;  // written by the collector only

  std::mutex walkMu_;
  std::condition_variable walkDone_;
  std::condition_variable_any taskReady_;
  std::deque<Task> tasks_;
  int outstanding_ = 0;
  int freeSlots_ = kExtraWalkers;
};

}  // namespace

Result<std::vector<FileEntry>> scanPathSimple(const std::string& absPath,
                                              const std::string& basePath,
                                              const ScanProgressFn& onProgress, const LogFn& log) {
  struct stat st {};
  if (::stat(absPath.c_str(), &st) != 0) return fail(sysError("stat", absPath, errno));
  std::string rel = relPath(basePath, absPath);
  if (!S_ISDIR(st.st_mode)) {
    if (rel.empty()) rel = baseName(absPath);
    std::vector<FileEntry> one;
    one.push_back(entryFromStat(rel, st, false));
    return one;
  }
  UniqueFd root(::open(absPath.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  FileEntry rootEntry = entryFromStat(rel, st, true);
  if (!root) {
    // The directory is listed but cannot be read: it is sent as an empty directory.
    if (onProgress) {
      ScanProgress p;
      p.TotalFiles = p.ScannedFiles = 1;
      onProgress(p);
    }
    std::vector<FileEntry> one;
    one.push_back(std::move(rootEntry));
    return one;
  }
  Scanner scanner(onProgress, log);
  // The root's DirId starts the chain, so a link anywhere below that points back to the root is
  // caught.
  return scanner.run(std::move(root), std::move(rootEntry), DirId{st.st_dev, st.st_ino});
}

}  // namespace zl::transfer
