// Writing one streamed file: into "<name>.partial" (appending on resume), checked against the
// sender's CRC-32, then renamed into place and given its time and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/format.h"
#include "protocol/crc32.h"
#include "protocol/peer_error.h"
#include "transfer/chunk_writer.h"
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

// Takes back what one stream added: a resumed file is cut back to where the stream began (and
// stamped as before), a file written from the start is removed.
void dropReceived(UniqueFd fd, const At& written, std::int64_t offset, std::int64_t modTime) {
  if (offset > 0 && ::ftruncate(fd.get(), static_cast<off_t>(offset)) == 0) {
    stampModTime(fd.get(), modTime);
    return;
  }
  fd.reset();
  (void)::unlinkat(written.dir, written.name.c_str(), 0);
}

// Makes a whole, verified file final: flushed when large, closed, renamed into place, given
// its time and mode. Every step is checked; a flush or close failure also removes the file,
// whose bytes can no longer be trusted.
Result<void> finishFile(UniqueFd fd, std::int64_t streamed, const At& written, const At& fin,
                        const protocol::FileStart& start) {
  if (streamed >= kSyncThreshold && ::fsync(fd.get()) != 0) {
    Error err = sysError("fsync", written.path, errno);
    (void)::unlinkat(written.dir, written.name.c_str(), 0);
    return fail(err);
  }
  if (auto closed = closeChecked(std::move(fd), written.path); !closed) {
    (void)::unlinkat(written.dir, written.name.c_str(), 0);
    return closed;
  }
  if (written.name != fin.name) {
    if (auto r = fuseRename(written, fin); !r) return fail(r.error().wrap("rename partial file"));
  }
  if (!setTimesAt(fin, start.ModTime)) return fail(sysError("set times", fin.path, errno));
  if (!setModeAt(fin, start.Permissions)) return fail(sysError("chmod", fin.path, errno));
  return {};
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

Result<SimpleReceiver::FileOutcome> SimpleReceiver::receiveFile(Stream& conn, Session& s,
                                                                const protocol::FileStart& start,
                                                                int index, std::int64_t offset) {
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
  ChunkWriter::Options wopts;
  wopts.offset = offset;
  if (!isProtected) {
    wopts.modTime = start.ModTime;
    wopts.direct = start.Size >= kSyncThreshold;
    wopts.writeBehind = start.Size >= kSyncThreshold;
  }
  wopts.background = start.Size >= kSyncThreshold;
  // Declared after `file`, so it ends (writing what is queued) before the file is closed.
  std::optional<ChunkWriter> writer;
  writer.emplace(file.fd.get(), writtenPath, wopts, chunkBuffers_);
  while (!cancelled()) {
    conn.SetReadDeadline(Deadline::after(kWait));
    AlignedBuffer& payload = writer->buffer();
    auto type = protocol::ReadFileDataInto(conn, payload);
    if (!type) return fail(type.error());
    if (*type == protocol::kMsgFileData) {
      crc.update(payload.span());
      const auto len = static_cast<std::int64_t>(payload.size());
      if (auto w = writer->submit(); !w) return fail(w.error());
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
      if (auto w = writer->finish(); !w) return fail(w.error());
      writer.reset();
      if (end->Checksum != crc.value()) {
        return fail(ErrorKind::kChecksum, Sprintf("checksum mismatch: expected %08x, got %08x",
                                                  crc.value(), end->Checksum));
      }
      if (isProtected) return FileOutcome{streamed, true};
      const At written = file.direct ? final->view() : final->sibling(".partial");
      // The stream ended short of the announced size or ran past it: the sender could not read
      // the file or it changed while read. What arrived is neither version of the file.
      if (offset + streamed != start.Size) {
        log(Sprintf(
            "  [传输] ⚠️ 接收失败 %s: size mismatch: expected %d bytes, got %d (file "
            "changed or unreadable at the sender)",
            start.Path, start.Size, offset + streamed));
        dropReceived(std::move(file.fd), written, offset, start.ModTime);
        return FileOutcome{streamed, false};
      }
      if (auto done = finishFile(std::move(file.fd), streamed, written, final->view(), start);
          !done) {
        log(Sprintf("  [传输] ⚠️ 接收失败 %s: %v", start.Path, done.error()));
        return FileOutcome{streamed, false};
      }
      return FileOutcome{streamed, true};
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
