// Writing one streamed file: into "<name>.partial" (appending on resume), checked against the
// sender's CRC-32, then renamed into place and given its time and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "protocol/crc32.h"
#include "protocol/peer_error.h"
#include "transfer/file_ops.h"
#include "transfer/receiver.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

constexpr auto kWait = std::chrono::seconds(180);
constexpr std::int64_t kSyncThreshold = 4194304;
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTruncFlags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

int openAt(const At& at, int flags, mode_t mode) {
  return ::openat(at.dir, at.name.c_str(), flags, mode);
}

// Stamps the announced modification time on the file being written, so that a later attempt
// can tell a .partial of this version of the file from one of another.
void stampModTime(int fd, std::int64_t sec) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = 0;
  (void)::futimens(fd, times);
}

}  // namespace

Result<SimpleReceiver::PartialFile> SimpleReceiver::openPartialFile(const OwnedAt& final) {
  const At fin = final.view();
  const At part = final.sibling(".partial");
  const At old = final.sibling(".partial.old");

  if (auto st = statAt(part); st && st->regular && st->size > 0) {
    UniqueFd fd(openAt(part, kTruncFlags, 0644));
    if (fd) {
      log("  [传输] 续传失败, 截断重用 .partial");
      return PartialFile{std::move(fd), false};
    }
  }
  (void)::unlinkat(fin.dir, fin.name.c_str(), 0);
  (void)::unlinkat(part.dir, part.name.c_str(), 0);
  if (UniqueFd fd(openAt(part, kCreateFlags, 0666)); fd) return PartialFile{std::move(fd), false};
  if (UniqueFd fd(openAt(part, kTruncFlags, 0644)); fd) {
    log("  [传输] 创建失败, 截断重用 .partial");
    return PartialFile{std::move(fd), false};
  }
  (void)::unlinkat(old.dir, old.name.c_str(), 0);
  if (::renameat(part.dir, part.name.c_str(), old.dir, old.name.c_str()) == 0) {
    if (UniqueFd fd(openAt(part, kCreateFlags, 0666)); fd) {
      log("  [传输] 重命名旧 .partial 后创建成功");
      return PartialFile{std::move(fd), false};
    }
  }
  (void)::unlinkat(fin.dir, fin.name.c_str(), 0);
  if (UniqueFd fd(openAt(fin, kCreateFlags, 0666)); fd) {
    log("  [传输] 无法使用 .partial, 直接写入最终路径");
    return PartialFile{std::move(fd), true};
  }
  return fail(Error(ErrorKind::kOther,
                    Sprintf("cannot create file %s (all strategies failed)", part.path),
                    "cannot create file (all strategies failed)", 0));
}

Result<std::int64_t> SimpleReceiver::receiveFile(Stream& conn, Session& s,
                                                 const protocol::FileStart& start, int index,
                                                 std::int64_t offset) {
  const std::string rel = sanitizePath(start.Path);
  if (rel.empty() || !isStrictlyBelow(s.out->root(), s.out->join(rel))) {
    return fail(pathTraversalError(start.Path));
  }
  auto final = s.out->locate(rel, true, start.Path);
  if (!final) return fail(final.error());

  const bool isProtected = isProtectedFile(final->path);
  PartialFile file;
  if (isProtected) {
    file.fd.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!file.fd) return fail(sysError("open", "/dev/null", errno));
    log(Sprintf("  [保护] 跳过受保护文件: %s", rel));
  } else if (offset == 0) {
    auto opened = openPartialFile(*final);
    if (!opened) return fail(opened.error());
    file = std::move(*opened);
  } else {
    // Resume appends to the .partial that the decision measured. Anything else (it vanished,
    // became a link, changed size) must not take the tail: the sender's checksum covers only
    // the tail, so a wrong head would pass unnoticed.
    const At part = final->sibling(".partial");
    file.fd.reset(openAt(part, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.fd) return fail(sysError("open", part.path, errno));
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return fail(sysError("stat", part.path, errno));
    if (!S_ISREG(st.st_mode) || st.st_size != offset) {
      return fail(Error(ErrorKind::kOther,
                        Sprintf("partial file %s changed during resume (%d bytes, expected %d)",
                                part.path, st.st_size, offset),
                        "partial file changed during resume", 0));
    }
  }

  if (offset > 0) {
    s.transferBytes += offset;
    log(Sprintf("\n  ⏩ 续传 %.1f MB", static_cast<double>(offset) / 1048576.0));
  }
  const std::string writtenPath = file.direct ? final->path : final->path + ".partial";
  const std::int64_t interval = chunkAckIntervalFor(connType_);
  protocol::Crc32 crc;
  std::int64_t streamed = 0;
  while (!cancelled()) {
    conn.SetReadDeadline(Deadline::after(kWait));
    auto type = protocol::ReadFileDataInto(conn, payload_);
    if (!type) return fail(type.error());
    if (*type == protocol::kMsgFileData) {
      if (auto w = writeAll(file.fd.get(), payload_, writtenPath); !w) return fail(w.error());
      if (!isProtected) stampModTime(file.fd.get(), start.ModTime);
      crc.update(payload_);
      const auto len = static_cast<std::int64_t>(payload_.size());
      s.transferBytes += len;
      s.unacked += len;
      streamed += len;
      if (s.unacked >= interval) {
        conn.SetWriteDeadline(Deadline::after(kWait));
        if (auto w = protocol::WriteChunkAck(conn, s.transferBytes); !w) {
          return fail(w.error().wrap("send chunk ack"));
        }
        s.unacked = 0;
      }
      if (onProgress_) {
        onProgress_(offset + streamed, start.Size, s.transferBytes, s.totalSize, index,
                    s.totalFiles, start.Path);
      }
      continue;
    }
    if (*type == protocol::kMsgFileEnd) {
      auto end = protocol::ReadFileEnd(conn);
      if (!end) return fail(end.error());
      if (end->Checksum != crc.value()) {
        return fail(ErrorKind::kChecksum, Sprintf("checksum mismatch: expected %08x, got %08x",
                                                  crc.value(), end->Checksum));
      }
      if (streamed >= kSyncThreshold) (void)::fsync(file.fd.get());
      file.fd.reset();
      if (!isProtected) {
        const At fin = final->view();
        if (!file.direct) {
          if (auto r = fuseRename(final->sibling(".partial"), fin); !r) {
            return fail(r.error().wrap("rename partial file"));
          }
        }
        (void)setTimesAt(fin, start.ModTime);
        (void)setModeAt(fin, start.Permissions);
      }
      return streamed;
    }
    if (*type == protocol::kMsgError) {
      auto peer = protocol::ReadError(conn);
      if (!peer) return fail(ErrorKind::kPeer, "peer disconnected (failed to read details)");
      return fail(ErrorKind::kPeer, peer->Message);
    }
    return fail(ErrorKind::kOther, Sprintf("expected FileData, got type %d", *type));
  }
  return fail(*ctx_->err());
}

}  // namespace zl::transfer
