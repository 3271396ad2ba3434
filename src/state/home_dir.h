// The user's home directory and directory creation helpers for the per-user state files.
#pragma once

#include <sys/types.h>
#include <string>

#include "base/result.h"

namespace zl::state {

// $HOME when it is set and not empty, otherwise the passwd entry of the current user.
[[nodiscard]] Result<std::string> HomeDir();

// Creates `path` and every missing parent with `mode` (before the umask). An existing
// directory is success; anything else in the way is an error such as "mkdir /x: not a directory".
[[nodiscard]] Result<void> MkdirAll(const std::string& path, mode_t mode);

}  // namespace zl::state
