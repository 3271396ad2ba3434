// File operations with fallbacks for file systems (user-space mounts among them) where
// replacing or creating a file can fail or need a moment. Every name is taken relative to an
// open directory and no operation follows a symbolic link at the final element.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "transfer/output_dir.h"

namespace zl::transfer {

// Renames `src` onto `dst`. When that fails: removes `dst` and, after 50 ms, renames again;
// when removing fails or the second rename fails too, finishes with fuseCopyReplace.
[[nodiscard]] Result<void> fuseRename(const At& src, const At& dst);

// Copies `src` over `dst` (truncating an existing `dst`, else creating it with mode 0644), then
// removes `src`. Errors: "copy-replace open src: %w", "copy-replace open dst: %w",
// "copy-replace write: %w", "copy-replace close: %w".
[[nodiscard]] Result<void> fuseCopyReplace(const At& src, const At& dst);

// Writes a whole small file: an existing file is truncated, rewritten and given `perm`; a new
// one is created with `perm` as its mode (one retry after 50 ms). Every step is checked, the
// close included.
[[nodiscard]] Result<void> fuseWriteFile(const At& at, std::span<const std::uint8_t> data,
                                         std::uint32_t perm);

// Stores a whole small file and gives it `modTime` (Unix seconds) as access and modification
// time. A new file is created with `perm` as its mode, written, stamped and closed on the one
// descriptor; a name that is taken (or cannot be created at once) goes through fuseWriteFile.
// Errors as fuseWriteFile, and "set times <path>: ..." when the time cannot be set.
[[nodiscard]] Result<void> storeWholeFile(const At& at, std::span<const std::uint8_t> data,
                                          std::uint32_t perm, std::int64_t modTime);

// Closes `fd` and reports a failed close as "close <what>: <errno text>".
[[nodiscard]] Result<void> closeChecked(UniqueFd fd, std::string_view what);

// Writes all of `data` to `fd`; `what` names the file in the error.
[[nodiscard]] Result<void> writeAll(int fd, std::span<const std::uint8_t> data,
                                    std::string_view what);

// Sets access and modification time to `sec` (Unix seconds) without following a link.
bool setTimesAt(const At& at, std::int64_t sec);
// Stamps `sec` as the modification time of the open file, leaving its access time.
void stampModTime(int fd, std::int64_t sec);
// Sets the permission bits of a regular file reached without following a link.
bool setModeAt(const At& at, std::uint32_t perm);

}  // namespace zl::transfer
