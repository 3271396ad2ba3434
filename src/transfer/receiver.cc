/*
 * Runs the receiving half of one transfer over an open stream. It reads the manifest, answers with
 * the local host name, then reads one message-type byte at a time: streamed-file starts get a
 * skip, resume or accept decision from what is on disk, small-file queries get the indexes already
 * present, and batches are handed to a background writer. On TransferComplete it waits for the
 * directory thread, stores and syncs everything, and only then sends the final acknowledgement.
 * The counters are atomics that callers may read at any time, the failed paths sit behind a mutex,
 * and Close reaches the stream that receive records as active.
 */
#include "transfer/receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/format.h"
#include "connect/unified_connector.h"
#include "protocol/manifest.h"
#include "protocol/peer_error.h"
#include "transfer/errors.h"
#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

using std::chrono::seconds;
// Deadline for each message-type read and each acknowledgement write, so a peer that stays silent
// for this long fails the read.
constexpr auto kWait = seconds(180);
// Bytes per MiB, used only to format log sizes; for example 3145728 bytes prints as 3.00 MB.
constexpr double kMiB = 1048576.0;

// Each byte goes through unsigned char because passing a negative char value to std::tolower is
// undefined behaviour.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string selfExePath() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so the string is built from the returned length. Any failure
  // gives "", and then buildProtectedFiles protects nothing.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::set<std::string> buildProtectedFiles(const std::string& exePath) {
  std::set<std::string> out;
  if (exePath.empty()) return out;
  const std::string exe = absPath(exePath);
  const std::string dir = parentDir(exe);
  // Prevents a doubled slash when the program sits at the root. For example, /opt/zl/zl gives
  // /opt/zl/config.json, while /zl gives /config.json.
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  // Every entry is lower-cased so that isProtectedFile, which lower-cases its argument too,
  // compares without regard to case.
  out.insert(lower(exe));
  out.insert(lower(prefix + "config.json"));
  out.insert(lower(prefix + "config.json.sample"));
  return out;
}

std::set<std::string> buildProtectedFiles() { return buildProtectedFiles(selfExePath()); }

Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(const state::TlsCertificate& cert,
                                                          const std::string& outputPath) {
  auto id = state::DeviceIDFromCert(cert);
  // Getting the device ID is the only step here that can fail.
  if (!id) return fail(id.error().wrap("get device ID"));
  std::unique_ptr<SimpleReceiver> r(new SimpleReceiver());
  r->cert_ = cert;
  r->deviceID_ = *id;
  // An empty output path means ".". It is made absolute once here, so later changes of the working
  // directory do not move the output.
  r->outputPath_ = absPath(outputPath.empty() ? "." : outputPath);
  // The default protects the running program; SetProtectedFiles can replace this set afterwards.
  r->protectedFiles_ = buildProtectedFiles();
  r->hostname_ = localHostname();
  return r;
}

SimpleReceiver::~SimpleReceiver() = default;

bool SimpleReceiver::isProtectedFile(const std::string& path) const {
  // An empty set answers at once, without resolving the path.
  if (protectedFiles_.empty()) return false;
  return protectedFiles_.count(lower(absPath(path))) > 0;
}

// Called between retry attempts. Each counter is reset separately, so a reader on another thread
// can briefly see some counters old and some zero.
void SimpleReceiver::resetTransferCounters() {
  FilesReceived = 0;
  FilesSkipped = 0;
  BytesReceived = 0;
  BytesSkipped = 0;
  FilesFailed = 0;
  std::lock_guard lock(failedMu_);
  failedFilePaths_.clear();
}

std::vector<std::string> SimpleReceiver::FailedFilePaths() const {
  std::lock_guard lock(failedMu_);
  return failedFilePaths_;
}

void SimpleReceiver::noteFailed(const std::string& path) {
  // The counter is raised before the lock is taken, so FilesFailed can run one ahead of
  // FailedFilePaths() for a moment.
  ++FilesFailed;
  std::lock_guard lock(failedMu_);
  failedFilePaths_.push_back(path);
}

void SimpleReceiver::setActiveConn(std::shared_ptr<Stream> conn) {
  std::lock_guard lock(connMu_);
  activeConn_ = std::move(conn);
}

void SimpleReceiver::clearActiveConn(const std::shared_ptr<Stream>& conn) {
  std::lock_guard lock(connMu_);
  // The link is cleared only if it is still the one this call set, so a newer link stored by a
  // later receive is left in place.
  if (activeConn_ == conn) activeConn_.reset();
}

void SimpleReceiver::Close() {
  std::shared_ptr<connect::UnifiedConnector> connector;
  {
    std::lock_guard lock(connMu_);
    if (activeConn_) activeConn_->Close();
    activeConn_.reset();
    // The connector is copied under the lock but closed outside it, so its Close does not run
    // while connMu_ is held.
    connector = unifiedConnector_;
  }
  if (connector) connector->Close();
}

Result<void> SimpleReceiver::receive(std::shared_ptr<Stream> conn, net::ConnType type) {
  connType_ = type;
  setActiveConn(conn);
  Result<void> result = runReceive(*conn);
  // Cancellation is checked before the result, so a cancelled run sends "receiver cancelled" even
  // if runReceive returned success.
  if (cancelled()) {
    notifyPeerDisconnect(conn.get(), "receiver cancelled");
    // Reading for up to 2 s before closing gives the notice time to reach the peer instead of
    // being lost to a reset.
    drainUntilPeerCloses(*conn, std::chrono::seconds(2));
  } else if (!result) {
    notifyPeerDisconnect(conn.get(), "receiver error: " + PeerNoticeWording(result.error()));
    // A peer that sent its own notice has stopped sending and closes on its side.
    if (!result.error().is(ErrorKind::kPeer)) drainUntilPeerCloses(*conn, std::chrono::seconds(2));
  }
  // The stream is closed on every path out, after any notice and drain.
  conn->Close();
  clearActiveConn(conn);
  return result;
}

Result<void> SimpleReceiver::runReceive(Stream& conn) {
  log("  [传输] 正在接收文件列表，请稍候...");
  // The manifest read gets 300 s, longer than the 180 s kWait used for later messages.
  conn.SetReadDeadline(Deadline::after(seconds(300)));
  auto manifest = protocol::ReadManifest(conn);
  if (!manifest) return fail(manifest.error().wrap("read manifest"));
  log(Sprintf("  [传输] 收到文件列表: %d 个文件, %.2f MB", manifest->TotalFiles,
              static_cast<double>(manifest->TotalSize) / kMiB));
  if (onPeerHostname_ && !manifest->Hostname.empty()) onPeerHostname_(manifest->Hostname);
  // Both callbacks run before the acknowledgement is written, so the sender waits while they run.
  if (onManifest_) onManifest_(manifest->TotalFiles, manifest->TotalSize);

  protocol::ManifestAck ack;
  ack.Hostname = hostname_;
  conn.SetWriteDeadline(Deadline::after(kWait));
  if (auto w = protocol::WriteManifestAck(conn, ack); !w) {
    return fail(w.error().wrap("send manifest ack"));
  }

  log("  [传输] 等待接收文件...");
  const OutputDir out(outputPath_);
  std::vector<std::string> dirs;
  for (const auto& e : manifest->Files) {
    if (e.IsDir) dirs.push_back(sanitizePath(e.Path));
  }
  // dirs and dirModes are filled from the same filtered walk, so index i in one matches index i in
  // the other. The mode keeps the sent permission bits and always adds owner rwx, so the receiver
  // can write inside; for example, 0555 becomes 0755.
  std::vector<std::uint32_t> dirModes;
  for (const auto& e : manifest->Files) {
    if (e.IsDir) dirModes.push_back((e.Permissions & 0777) | 0700);
  }
  DirCache dirCache(out);
  Flusher flusher(out);
  Session s;
  s.out = &out;
  s.dirs = &dirCache;
  s.flusher = &flusher;
  s.totalFiles = manifest->TotalFiles;
  s.totalSize = manifest->TotalSize;
  // Only the totals copied into the session are needed from here on, so the file list is freed
  // before the long message loop.
  manifest->Files.clear();
  manifest->Files.shrink_to_fit();

  // Directories are made beside the message loop; only the end of the transfer waits for them.
  std::jthread dirTask([this, &out, &dirs, &dirModes](std::stop_token stop) {
    try {
      // The jthread holds references to out, dirs and dirModes. On any early return its destructor
      // requests stop and joins before those locals are destroyed, and the loop stops at the next
      // directory.
      for (std::size_t i = 0; i < dirs.size() && !stop.stop_requested(); ++i) {
        (void)out.openDir(dirs[i], true, static_cast<mode_t>(dirModes[i]), dirs[i]);
      }
    } catch (const std::exception& e) {
      log(Sprintf("  [传输] 目录创建 panic: %v", e.what()));
    } catch (...) {
      log("  [传输] 目录创建 panic: unknown");
    }
  });

  for (;;) {
    // Checked once per message, so a cancel that arrives while a read is blocked only takes effect
    // after that read returns or fails.
    if (cancelled()) return fail(*ctx_->err());
    conn.SetReadDeadline(Deadline::after(kWait));
    std::uint8_t type = 0;
    if (auto r = readFull(conn, std::span(&type, 1)); !r) {
      return fail(r.error().wrap("read message type"));
    }
    switch (type) {
      case protocol::kMsgFileStart:
        // Any batch still being written is finished before a streamed file starts.
        if (auto r = finishWritingBatch(s); !r) return r;
        if (auto r = handleFileStart(conn, s); !r) return r;
        break;
      case protocol::kMsgSmallFileQuery:
        if (auto r = handleQuery(conn, s); !r) return r;
        break;
      case protocol::kMsgSmallFileBatch:
        if (auto r = handleBatch(conn, s); !r) return r;
        break;
      case protocol::kMsgError: {
        auto peer = protocol::ReadError(conn);
        if (!peer) return fail(peer.error().wrap("read error"));
        // The error is marked kPeer, so receive sends its own notice but skips the drain, because
        // the sender has already stopped.
        return fail(ErrorKind::kPeer, Sprintf("sender error: %s", peer->Message));
      }
      case protocol::kMsgTransferComplete: {
        // Every directory must exist before the final flush and acknowledgement.
        dirTask.join();
        auto complete = protocol::ReadTransferComplete(conn);
        if (!complete) return fail(complete.error().wrap("read transfer complete"));
        // The acknowledgement promises the files: they reach stable storage first.
        if (auto r = finishWritingBatch(s); !r) return r;
        if (auto synced = out.sync(); !synced) {
          return fail(synced.error().wrap("sync received files"));
        }
        // The argument is true because out.sync() has just flushed everything, so all stored
        // batches can be reported complete.
        if (auto r = reportFlushed(s, true); !r) return r;
        protocol::TransferAck done;
        // The count in the acknowledgement includes skipped files, but the byte count is only
        // bytes that arrived on this link.
        done.FilesReceived = static_cast<std::int32_t>(FilesSkipped + FilesReceived);
        done.BytesReceived = BytesReceived;
        conn.SetWriteDeadline(Deadline::after(kWait));
        if (auto w = protocol::WriteTransferAck(conn, done); !w) {
          return fail(w.error().wrap("send transfer ack"));
        }
        log(Sprintf("\n\n  ✅ 传输完成: %d 文件, %.2f MB", FilesSkipped + FilesReceived,
                    static_cast<double>(BytesReceived) / kMiB));
        const std::vector<std::string> failed = FailedFilePaths();
        logPathList([this](const std::string& l) { log(l); },
                    Sprintf("  ❌ %d 个文件接收失败:", failed.size()), failed);
        // Files that failed are listed in the log but do not make the transfer fail.
        return {};
      }
      default:
        log(Sprintf("  [v8] 未知消息类型: %d", type));
        return fail(ErrorKind::kOther, Sprintf("unexpected message type: %d", type));
    }
  }
}

Result<void> SimpleReceiver::handleFileStart(Stream& conn, Session& s) {
  auto start = protocol::readFileStartBody(conn);
  if (!start) return fail(start.error().wrap("read file start"));
  // The index is 1-based and counts skipped plus received files, and it is passed to the progress
  // callbacks.
  const int index = static_cast<int>(FilesSkipped + FilesReceived + 1);

  // Decide by what is on disk. A .partial is resumed only when it is shorter than the file and
  // carries the announced modification time: the time is stamped on it with every write, so a
  // .partial of an older version of the file is started over rather than spliced.
  protocol::FileAck ack;
  const std::string rel = sanitizePath(start->Path);
  // If sanitizing leaves nothing, the disk lookup is skipped and the acknowledgement keeps its
  // default action and offset.
  if (!rel.empty()) {
    if (auto at = s.out->locate(rel, false, start->Path)) {
      auto fin = statAt(at->view());
      auto part = statAt(at->sibling(".partial"));
      // A file is skipped on matching size alone; its modification time is not compared. For
      // example, with a 10000-byte announcement, a .partial of 4096 bytes whose mtime matches
      // resumes at offset 4096.
      if (fin && fin->regular && fin->size == start->Size) {
        ack.Action = protocol::kActionSkip;
      } else if (part && part->regular && part->size > 0 && part->size < start->Size &&
                 part->mtimeSec == start->ModTime) {
        ack.Action = protocol::kActionResume;
        ack.Offset = part->size;
      }
    }
  }
  static constexpr const char* kNames[] = {"Accept", "Skip", "Resume"};
  // ack.Action indexes these names, so the action codes are taken as 0 Accept, 1 Skip, 2 Resume.
  // The same holds for kActions below.
  log(Sprintf("  [v8] FileStart %s → %s (size=%d)", start->Path, kNames[ack.Action], start->Size));
  conn.SetWriteDeadline(Deadline::after(kWait));
  if (auto w = protocol::WriteFileAck(conn, ack); !w) {
    return fail(w.error().wrap(Sprintf("send file ack %s", start->Path)));
  }

  static constexpr const char* kActions[] = {"accept", "skip", "resume"};
  fileAction(start->Path, start->Size, kActions[ack.Action], ack.Offset);
  if (ack.Action == protocol::kActionSkip) {
    ++FilesSkipped;
    BytesSkipped += start->Size;
    // Skipped bytes still advance the session byte count, so progress reaches totalSize.
    s.transferBytes += start->Size;
    if (onFileSkip_) onFileSkip_(start->Path, start->Size, index, s.totalFiles, "exists");
    return {};
  }
  if (onFileStart_) onFileStart_(start->Path, start->Size, index, s.totalFiles);
  auto got = receiveFile(conn, s, *start, index, ack.Offset);
  if (!got) return fail(got.error().wrap(Sprintf("receive file %s", start->Path)));
  // Bytes that arrived are counted even when storing then failed.
  BytesReceived += got->streamed;
  if (!got->stored) {
    // A file that could not be stored is recorded and the loop goes on; only a broken stream ends
    // the transfer.
    noteFailed(start->Path);
    return {};
  }
  ++FilesReceived;
  if (onFileComplete_) onFileComplete_(start->Path, start->Size, index, s.totalFiles);
  return {};
}

// Answers with the positions, within the query, of entries whose file already exists as a regular
// file of the same size. Everything else is left for the sender to send. Lookups use the directory
// cache without creating anything, so a directory that is missing or has no fd means the file is
// sent.
Result<void> SimpleReceiver::handleQuery(Stream& conn, Session& s) {
  auto query = protocol::ReadSmallFileQuery(conn);
  if (!query) return fail(query.error().wrap("read small file query"));
  std::vector<std::uint16_t> have;
  for (std::size_t i = 0; i < query->size(); ++i) {
    const auto& q = (*query)[i];
    const std::string rel = sanitizePath(q.Path);
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // A path that sanitizes to nothing, ".", or ".." has no file name to test, so it is never
    // reported as present.
    if (name.empty() || name == "." || name == "..") continue;
    auto dir = s.dirs->get(slash == std::string::npos ? "" : rel.substr(0, slash), false, q.Path);
    if (!dir || !(*dir)->fd || (*dir)->noFiles) continue;
    auto st = statAt(At{(*dir)->fd.get(), name, {}});
    if (!st || !st->regular || st->size != q.Size) continue;
    // Indexes are sent as 16-bit values, matching WriteSmallFileQueryAck.
    have.push_back(static_cast<std::uint16_t>(i));
    fileAction(q.Path, q.Size, "skip");
    ++FilesSkipped;
    BytesSkipped += q.Size;
    s.transferBytes += q.Size;
  }
  log(Sprintf("  [v8] SmallFileQuery: %d 文件, skip %d", query->size(), have.size()));
  conn.SetWriteDeadline(Deadline::after(kWait));
  if (auto w = protocol::WriteSmallFileQueryAck(conn, have); !w) {
    return fail(w.error().wrap("send small file query ack"));
  }
  return {};
}

}  // namespace zl::transfer
