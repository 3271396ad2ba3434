#include "transfer/output_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/format.h"

namespace zl::transfer {
namespace {

constexpr int kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;

long openat2Beneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
}

bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// mkdir -p for the root itself; links in the user's own path are followed.
bool makeAllPlain(const std::string& path, mode_t mode) {
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

Error pathTraversalError(std::string_view shown) {
  return Error(ErrorKind::kPathTraversal, Sprintf("path traversal detected: %s", shown),
               "path traversal detected", 0);
}

std::string OutputDir::join(std::string_view rel) const {
  if (rel.empty()) return root_;
  if (root_ == "/") return "/" + std::string(rel);
  return root_ + "/" + std::string(rel);
}

Result<UniqueFd> OutputDir::openRoot(bool create, mode_t mode) const {
  UniqueFd fd(::open(root_.c_str(), kDirFlags));
  int err = errno;
  if (!fd && err == ENOENT && create) {
    if (!makeAllPlain(root_, mode)) return fail(sysError("mkdir", root_, errno));
    fd.reset(::open(root_.c_str(), kDirFlags));
    err = errno;
  }
  if (!fd) return fail(sysError("open", root_, err));
  std::lock_guard lock(syncMu_);
  if (!syncFd_) syncFd_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  return fd;
}

Result<UniqueFd> OutputDir::openDir(std::string_view rel, bool create, mode_t mode,
                                    std::string_view shown) const {
  auto root = openRoot(create, mode);
  if (!root) return fail(root.error());
  if (rel.empty()) return root;

  const std::string relText(rel);
  long direct = openat2Beneath(root->get(), relText);
  if (direct >= 0) return UniqueFd(static_cast<int>(direct));
  const int err = errno;
  if (err == ELOOP || err == EXDEV) return fail(pathTraversalError(shown));
  const bool walk = (err == ENOENT && create) || err == ENOSYS || err == EPERM || err == EAGAIN;
  if (!walk) return fail(sysError(create ? "mkdir" : "open", join(rel), err));

  // Element by element, making what is missing. Each step refuses a link.
  UniqueFd cur = std::move(*root);
  std::size_t pos = 0;
  while (pos < relText.size()) {
    std::size_t slash = relText.find('/', pos);
    if (slash == std::string::npos) slash = relText.size();
    const std::string name = relText.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return fail(pathTraversalError(shown));
    int fd = ::openat(cur.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(sysError("mkdir", join(relText.substr(0, slash)), errno));
      }
      fd = ::openat(cur.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    }
    if (fd < 0) {
      const int openErr = errno;
      if (isLinkAt(cur.get(), name)) return fail(pathTraversalError(shown));
      return fail(sysError(create ? "mkdir" : "open", join(relText.substr(0, slash)), openErr));
    }
    cur.reset(fd);
  }
  return cur;
}

Result<OwnedAt> OutputDir::locate(std::string_view rel, bool createParents,
                                  std::string_view shown) const {
  if (rel.empty()) return fail(pathTraversalError(shown));
  std::size_t slash = rel.rfind('/');
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(pathTraversalError(shown));
  auto dir = openDir(parent, createParents, 0755, shown);
  if (!dir) return fail(dir.error());
  return OwnedAt{std::move(*dir), std::string(name), join(rel)};
}

Result<void> OutputDir::sync() const {
  std::lock_guard lock(syncMu_);
  if (!syncFd_) {
    // Nothing was written below the root through this object; a fresh descriptor serves.
    syncFd_.reset(::open(root_.c_str(), kDirFlags));
    if (!syncFd_) {
      if (errno == ENOENT) return {};
      return fail(sysError("open", root_, errno));
    }
  }
  // One call covers every file and directory written so far, which costs far less than a
  // flush per file.
  if (::syncfs(syncFd_.get()) != 0) return fail(sysError("syncfs", root_, errno));
  return {};
}

std::optional<FileStat> statAt(const At& at) {
  struct stat st {};
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileStat{S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace zl::transfer
