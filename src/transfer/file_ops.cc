/*
 * Low-level writes for storing received files, each name opened relative to a directory fd with
 * O_NOFOLLOW. storeWholeFile creates a new file exclusively, writes it, sets its times and checks
 * the close; when that create fails it falls back to fuseWriteFile, which overwrites in place.
 * fuseRename tries renameat, then removes the target and retries once after a pause, and last
 * copies the data over the target and unlinks the source. writeAll and closeChecked turn short
 * writes and close-time failures into errors.
 */
#include "transfer/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace zl::transfer {
namespace {

// The one pause before the single retry in fuseRename and fuseWriteFile.
constexpr auto kFuseRetryPause = std::chrono::milliseconds(50);

int openAt(const At& at, int flags, mode_t mode) {
  // O_NOFOLLOW refuses a link only at the last name, and the name is resolved within at.dir.
  return ::openat(at.dir, at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Zero nanoseconds, so stored times are whole seconds.
timespec secondsOnly(std::int64_t sec) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  return t;
}

}  // namespace

// write may store less than asked, and the loop resumes after what was stored: 300 of 1000 bytes
// leaves 700 for the next call. A call cut short by a signal is retried.
Result<void> writeAll(int fd, std::span<const std::uint8_t> data, std::string_view what) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", what, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fuseCopyReplace(const At& src, const At& dst) {
  UniqueFd in(openAt(src, O_RDONLY, 0));
  if (!in) return fail(sysError("open", src.path, errno).wrap("copy-replace open src"));
  // An existing target is truncated and reused; only a missing one is created.
  UniqueFd out(openAt(dst, O_WRONLY, 0644));
  if (out) {
    if (::ftruncate(out.get(), 0) != 0) {
      return fail(sysError("truncate", dst.path, errno).wrap("copy-replace open dst"));
    }
  } else {
    out.reset(openAt(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out) return fail(sysError("open", dst.path, errno).wrap("copy-replace open dst"));
  }
  std::array<std::uint8_t, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", src.path, errno).wrap("copy-replace write"));
    }
    if (n == 0) break;
    auto wrote = writeAll(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)), dst.path);
    if (!wrote) return fail(wrote.error().wrap("copy-replace write"));
  }
  // release() hands the fd to close, so UniqueFd will not close it a second time.
  if (::close(out.release()) != 0) {
    return fail(sysError("close", dst.path, errno).wrap("copy-replace close"));
  }
  (void)::unlinkat(src.dir, src.name.c_str(), 0);
  return {};
}

Result<void> fuseRename(const At& src, const At& dst) {
  if (::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()) == 0) return {};
  // When the target cannot be removed, the copy follows at once, without the pause.
  if (::unlinkat(dst.dir, dst.name.c_str(), 0) != 0) return fuseCopyReplace(src, dst);
  std::this_thread::sleep_for(kFuseRetryPause);
  if (::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()) == 0) return {};
  return fuseCopyReplace(src, dst);
}

Result<void> fuseWriteFile(const At& at, std::span<const std::uint8_t> data, std::uint32_t perm) {
  UniqueFd fd(openAt(at, O_WRONLY, 0644));
  if (fd) {
    if (::ftruncate(fd.get(), 0) != 0) return fail(sysError("truncate", at.path, errno));
    if (!data.empty()) {
      if (auto wrote = writeAll(fd.get(), data, at.path); !wrote) return wrote;
    }
    // The mode given to open applies only when a file is created, so an existing file gets perm
    // here.
    if (::fchmod(fd.get(), perm & 0777) != 0) return fail(sysError("chmod", at.path, errno));
    return closeChecked(std::move(fd), at.path);
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  fd.reset(openAt(at, flags, perm & 0777));
  if (!fd) {
    std::this_thread::sleep_for(kFuseRetryPause);
    fd.reset(openAt(at, flags, perm & 0777));
    if (!fd) return fail(sysError("open", at.path, errno));
  }
  if (!data.empty()) {
    if (auto wrote = writeAll(fd.get(), data, at.path); !wrote) return wrote;
  }
  return closeChecked(std::move(fd), at.path);
}

Result<void> storeWholeFile(const At& at, std::span<const std::uint8_t> data, std::uint32_t perm,
                            std::int64_t modTime) {
  // O_EXCL fails when the name exists, so an existing file, or any other failure of this open,
  // takes the overwrite path.
  UniqueFd fd(openAt(at, O_WRONLY | O_CREAT | O_EXCL, perm & 0777));
  if (!fd) {
    if (auto wrote = fuseWriteFile(at, data, perm); !wrote) return wrote;
    // fuseWriteFile has already closed its fd, so the times are set by name.
    if (!setTimesAt(at, modTime)) return fail(sysError("set times", at.path, errno));
    return {};
  }
  if (!data.empty()) {
    if (auto wrote = writeAll(fd.get(), data, at.path); !wrote) return wrote;
  }
  // After the write, which would move the modification time again.
  const timespec times[2] = {secondsOnly(modTime), secondsOnly(modTime)};
  if (::futimens(fd.get(), times) != 0) return fail(sysError("set times", at.path, errno));
  return closeChecked(std::move(fd), at.path);
}

Result<void> closeChecked(UniqueFd fd, std::string_view what) {
  // Some file systems (network ones, quotas) report a failed write only here.
  if (::close(fd.release()) != 0) return fail(sysError("close", what, errno));
  return {};
}

void stampModTime(int fd, std::int64_t sec) {
  // UTIME_OMIT leaves the access time as it is; only the modification time changes.
  timespec times[2] = {{}, secondsOnly(sec)};
  times[0].tv_nsec = UTIME_OMIT;
  (void)::futimens(fd, times);
}

bool setTimesAt(const At& at, std::int64_t sec) {
  const timespec times[2] = {secondsOnly(sec), secondsOnly(sec)};
  // With AT_SYMLINK_NOFOLLOW, a link at the name gets its own times set, not its target's.
  return ::utimensat(at.dir, at.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool setModeAt(const At& at, std::uint32_t perm) {
  // With AT_SYMLINK_NOFOLLOW a link at the name is refused rather than followed.
  return ::fchmodat(at.dir, at.name.c_str(), static_cast<mode_t>(perm & 0777),
                    AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace zl::transfer
