#include "transfer/dir_cache.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace zl::transfer {
namespace {

// True when the open directory `fd` lists nothing but ".", ".." and subdirectories. Stops at
// the first other name, so a full directory costs one read. A name of unknown type counts as
// a file, and so does a listing that fails.
bool holdsNoFiles(int fd) {
  std::array<char, 8192> buf;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      if (d->d_type == DT_DIR) continue;
      const std::string_view name(d->d_name);
      if (name != "." && name != "..") return false;
    }
  }
}

}  // namespace

DirCache::DirCache(const OutputDir& out, std::size_t capacity)
    : out_(out), capacity_(std::max<std::size_t>(capacity, 1)) {}

Result<std::shared_ptr<const DirCache::Dir>> DirCache::get(std::string_view rel, bool create,
                                                           std::string_view shown) {
  ++clock_;
  auto slot =
      std::find_if(slots_.begin(), slots_.end(), [rel](const Slot& s) { return s.rel == rel; });
  if (slot != slots_.end() && (slot->dir->fd || !create)) {
    slot->used = clock_;
    return slot->dir;
  }

  auto dir = std::make_shared<Dir>();
  auto fd = out_.openDir(rel, create, 0755, shown);
  if (fd) {
    dir->fd = std::move(*fd);
    dir->noFiles = holdsNoFiles(dir->fd.get());
  } else if (create || !fd.error().is(ErrorKind::kNotExist)) {
    return fail(fd.error());
  }

  if (slot == slots_.end()) {
    if (slots_.size() < capacity_) {
      slot = slots_.insert(slots_.end(), Slot{std::string(rel), nullptr, 0});
    } else {
      slot = std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
      slot->rel = std::string(rel);
    }
  }
  slot->dir = std::move(dir);
  slot->used = clock_;
  return slot->dir;
}

}  // namespace zl::transfer
