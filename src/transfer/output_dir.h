// Where received files go. Every path below the output directory is resolved one element at a
// time from an open descriptor of the directory, and never through a symbolic link: a link on
// the way (say docs -> /etc) refuses the path instead of carrying a write outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace zl::transfer {

// A name inside an open directory. Operations on it use the *at system calls with no-follow
// flags. `path` is the full text form, for messages only.
struct At {
  int dir = -1;
  std::string name;
  std::string path;
};

// An At that owns its directory descriptor.
struct OwnedAt {
  UniqueFd dir;
  std::string name;
  std::string path;
  At view() const { return At{dir.get(), name, path}; }
  At sibling(std::string_view suffix) const {
    return At{dir.get(), name + std::string(suffix), path + std::string(suffix)};
  }
};

// The error for a peer path that would leave the output directory: "path traversal detected:
// <shown>".
Error pathTraversalError(std::string_view shown);

class OutputDir {
 public:
  // `absRoot` is an absolute, clean path. The directory itself is the user's choice and may be
  // reached through links; only what lies below it is checked. Safe to share between threads.
  explicit OutputDir(std::string absRoot) : root_(std::move(absRoot)) {}

  const std::string& root() const { return root_; }
  // The text form of `rel` below the root (`rel` as sanitizePath returns it).
  std::string join(std::string_view rel) const;

  // Opens the directory `rel` ("" is the root). With `create`, missing elements (the root
  // included) are made with `mode`. A symbolic link or an escape on the way gives
  // pathTraversalError(shown); other failures give the system error.
  [[nodiscard]] Result<UniqueFd> openDir(std::string_view rel, bool create, mode_t mode,
                                         std::string_view shown) const;

  // The parent directory of `rel` opened (created with mode 0755 when `createParents`) and the
  // last element's name. `rel` must not be empty.
  [[nodiscard]] Result<OwnedAt> locate(std::string_view rel, bool createParents,
                                       std::string_view shown) const;

  // Flushes everything written on the output directory's file system, data and directory
  // entries, to stable storage; blocks until it is there. Success when the directory does not
  // exist (nothing was written). Errors: "open <root>: ...", "syncfs <root>: ...". A write-back
  // error is reported by the first sync after it, however early it happened.
  [[nodiscard]] Result<void> sync() const;

 private:
  Result<UniqueFd> openRoot(bool create, mode_t mode) const;
  std::string root_;
  // The root as first opened, before anything was written below it. syncfs reports only the
  // write-back errors that happened after its descriptor was opened, so the flushes use this
  // one rather than a fresh descriptor that would miss what failed before it.
  mutable std::mutex syncMu_;
  mutable UniqueFd syncFd_;  // guarded by syncMu_
};

// Status of a name without following a link; nullopt when it does not exist or cannot be read.
struct FileStat {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtimeSec = 0;
};
std::optional<FileStat> statAt(const At& at);

}  // namespace zl::transfer
