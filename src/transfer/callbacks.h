// Callbacks through which front ends watch a transfer. Every one is optional; a side calls them
// on the task that runs its transfer and never while it holds a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// The machine's host name, or empty when it cannot be read.
std::string localHostname();

// Overall percentage for log lines: capped at 100, 0 when total is 0.
double percentOf(std::int64_t done, std::int64_t total);

// Logs `header` and then the first 20 of `paths`, one per line ("      %s"), and "      ... 还有
// %d 个" for the rest. Nothing when `paths` is empty.
void logPathList(const std::function<void(const std::string&)>& log, const std::string& header,
                 const std::vector<std::string>& paths);

// Acknowledgement interval of a link type: 16 MiB on LAN, direct and LAN-relay links, 1 MiB
// on relay links.
std::int64_t chunkAckIntervalFor(net::ConnType type);

}  // namespace zl::transfer
