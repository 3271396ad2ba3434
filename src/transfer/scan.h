// Turning the paths a user names into the flat list of entries a manifest carries. A directory
// tree is walked by up to nine tasks at once, relative to open directory descriptors, with a
// progress report every 50 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::transfer {

// A snapshot of a running scan. TotalFiles counts directories and regular files found so far
// (the scanned root included); ScannedFiles equals it; TotalBytes sums the regular files.
struct ScanProgress {
  std::int64_t TotalFiles = 0;
  std::int64_t ScannedFiles = 0;
  std::string CurrentFile;
  std::int64_t TotalBytes = 0;
  std::int64_t CurrentSize = 0;
  std::string Phase = "counting";
};

using ScanProgressFn = std::function<void(ScanProgress)>;

// Scans `absPath` (absolute, clean) into entries whose paths are relative to `basePath`.
// A non-directory gives one entry and no progress reports. A directory gives its own entry
// first, then everything beneath it, each directory's entry before its contents; regular files
// and directories are kept (links followed), other kinds are left out silently, entries that
// vanish or cannot be read are skipped. A link back to a directory on the current walk path is
// logged through `log` and not entered again. `onProgress` runs on the scan's ticker thread
// every 50 ms and once more at the end. Blocks until the walk is done.
[[nodiscard]] Result<std::vector<protocol::FileEntry>> scanPathSimple(
    const std::string& absPath, const std::string& basePath, const ScanProgressFn& onProgress,
    const LogFn& log = {});

}  // namespace zl::transfer
