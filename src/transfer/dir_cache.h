// The directories below the output directory that one receive attempt stores small files in,
// each opened once and looked at once, so that storing a file costs no path walk and no lookup
// of names that cannot be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "transfer/output_dir.h"

namespace zl::transfer {

class DirCache {
 public:
  struct Dir {
    UniqueFd fd;  // invalid: the directory did not exist when looked up without `create`
    // True when the directory held nothing but subdirectories when it was opened. Every name
    // in it that is not a directory was then made by this attempt, so a lookup of a file that
    // this attempt has not stored, or of a stale partial file, can be skipped.
    bool noFiles = false;
  };

  // `out` must outlive the cache. Keeps at most `capacity` directories open; a directory
  // dropped from the cache stays open as long as someone holds its shared_ptr.
  explicit DirCache(const OutputDir& out, std::size_t capacity = 64);

  // The directory `rel` ("" is the output directory itself), as sanitizePath gives it. With
  // `create`, missing elements are made with mode 0755; without, a missing directory gives a
  // Dir whose fd is invalid. Errors as OutputDir::openDir (pathTraversalError for a link on
  // the way). Not thread-safe: one thread asks, others may use the Dirs it hands out.
  [[nodiscard]] Result<std::shared_ptr<const Dir>> get(std::string_view rel, bool create,
                                                       std::string_view shown);

 private:
  struct Slot {
    std::string rel;
    std::shared_ptr<const Dir> dir;
    std::uint64_t used = 0;
  };
  const OutputDir& out_;
  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

}  // namespace zl::transfer
