// Callbacks through which front ends watch a transfer. Every one is optional; a side calls them
// on the task that runs its transfer and never while it holds a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn_type.h"

namespace zl::transfer {

// itemDone, itemSize, transferDone, totalSize, index (from 1), total, name (a path, or
// "batch %d files" / "skipped %d files").
using ProgressFn = std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t, int,
                                      int, const std::string&)>;
// path, size, index, total
using FileEventFn = std::function<void(const std::string&, std::int64_t, int, int)>;
// path, size, index, total, reason ("exists")
using FileSkipFn =
    std::function<void(const std::string&, std::int64_t, int, int, const std::string&)>;
using ConnectionStatusFn = std::function<void(net::ConnectionStatus)>;
using HostnameFn = std::function<void(const std::string&)>;
// path, size (an empty path and the transfer's byte count before the final acknowledgement)
using WaitingConfirmFn = std::function<void(const std::string&, std::int64_t)>;
// total files, total size
using ManifestFn = std::function<void(int, std::int64_t)>;

// What a side decided for one file, as soon as it is known: "accept", "skip", "resume" (from
// `offset`), or "failed" (not sent or not stored; `reason` says why). A file may be reported
// twice, accepted first and failed later.
struct FileAction {
  std::string path;  // as in the manifest
  std::int64_t size = 0;
  std::string action;
  std::int64_t offset = 0;
  std::string reason;
};
using FileActionFn = std::function<void(const FileAction&)>;
// attempt (1 to 3), the pause before it, the failure that ended the previous attempt
using RetryFn = std::function<void(int, std::chrono::seconds, const Error&)>;

// The machine's host name, or empty when it cannot be read.
std::string localHostname();

// Overall percentage for log lines: capped at 100, 0 when total is 0.
double percentOf(std::int64_t done, std::int64_t total);

// A byte count as text: "%d B" below 1 KiB, else "%.2f KB", "%.2f MB" or "%.2f GB" in powers
// of 1024.
std::string formatSize(std::int64_t bytes);

// Logs `header` and then the first 20 of `paths`, one per line ("      %s"), and "      ... 还有
// %d 个" for the rest. Nothing when `paths` is empty.
void logPathList(const std::function<void(const std::string&)>& log, const std::string& header,
                 const std::vector<std::string>& paths);

// Acknowledgement interval of a link type: 16 MiB on LAN, direct and LAN-relay links, 1 MiB
// on relay links.
std::int64_t chunkAckIntervalFor(net::ConnType type);

}  // namespace zl::transfer
