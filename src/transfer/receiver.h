// The receiving side of a transfer: answers the sender's manifest, decides per file whether to
// accept, skip or resume, writes streamed files through .partial files and small files in
// parallel batches, all below one output directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "net/conn_type.h"
#include "protocol/file_stream.h"
#include "protocol/small_files.h"
#include "state/certificate.h"
#include "state/device_id.h"
#include "transfer/batch_writer.h"
#include "transfer/callbacks.h"
#include "transfer/chunk_writer.h"
#include "transfer/dir_cache.h"
#include "transfer/flusher.h"
#include "transfer/output_dir.h"

namespace zl::connect {
class UnifiedConnector;
}  // namespace zl::connect

namespace zl::transfer {

// Lower-cased absolute paths never to be overwritten: the program at `exePath` and
// config.json and config.json.sample beside it. Empty when `exePath` is empty.
std::set<std::string> buildProtectedFiles(const std::string& exePath);
// The same for the running program (/proc/self/exe).
std::set<std::string> buildProtectedFiles();

class SimpleReceiver {
 public:
  SimpleReceiver(const SimpleReceiver&) = delete;
  SimpleReceiver& operator=(const SimpleReceiver&) = delete;
  ~SimpleReceiver();

  // Runs one exchange over `conn` until the sender's TransferComplete has been answered. Closes
  // `conn` on every way out, first telling the peer why when it fails ("receiver cancelled" or
  // "receiver error: <friendly wording>"). Blocks; Close() may be called from any thread.
  [[nodiscard]] Result<void> receive(std::shared_ptr<Stream> conn, net::ConnType type);

  // Closes the active link, if any; a blocked read or write of `receive` fails at once. Also
  // stops the discovery service of a connection attempt under way.
  void Close();

  // Connects to the sender with pairing code `code` (a typed address first, then the LAN search
  // raced against the relays) and runs `receive`, up to four times while failures look like a
  // lost connection, pausing 3, 6 and 9 s. After the first link only the same sender (by its TLS
  // certificate) is accepted again. Blocks until done, failed or `ctx` ended.
  [[nodiscard]] Result<void> ConnectWithOptions(const Ctx& ctx, const std::string& code,
                                                const std::vector<std::string>& relays,
                                                const std::string& directAddr);

  void SetContext(Ctx ctx) { ctx_ = std::move(ctx); }
  void SetLocalHostname(std::string name) { hostname_ = std::move(name); }
  void SetProtectedFiles(std::set<std::string> files) { protectedFiles_ = std::move(files); }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets_ = std::move(subnets); }
  void SetAlias(std::string alias) { alias_ = std::move(alias); }
  const std::vector<std::string>& ExtraSubnets() const { return extraSubnets_; }
  const std::string& Alias() const { return alias_; }

  void SetProgressCallback(ProgressFn fn) { onProgress_ = std::move(fn); }
  void SetFileStartCallback(FileEventFn fn) { onFileStart_ = std::move(fn); }
  void SetFileCompleteCallback(FileEventFn fn) { onFileComplete_ = std::move(fn); }
  void SetFileSkipCallback(FileSkipFn fn) { onFileSkip_ = std::move(fn); }
  void SetManifestCallback(ManifestFn fn) { onManifest_ = std::move(fn); }
  void SetFileActionCallback(FileActionFn fn) { onFileAction_ = std::move(fn); }
  void SetRetryCallback(RetryFn fn) { onRetry_ = std::move(fn); }
  void SetConnectionStatusCallback(ConnectionStatusFn fn) { onConnectionStatus_ = std::move(fn); }
  void SetDiscoveryLogCallback(LogFn fn) { onDiscoveryLog_ = std::move(fn); }
  void SetPeerHostnameCallback(HostnameFn fn) { onPeerHostname_ = std::move(fn); }
  const ConnectionStatusFn& connectionStatusCallback() const { return onConnectionStatus_; }
  const LogFn& discoveryLogCallback() const { return onDiscoveryLog_; }

  const state::DeviceID& DeviceID() const { return deviceID_; }
  const state::TlsCertificate& Certificate() const { return cert_; }
  const std::string& OutputPath() const { return outputPath_; }
  // Case-insensitive test of an absolute path against the protected set.
  bool isProtectedFile(const std::string& absPath) const;

  void resetTransferCounters();
  std::atomic<std::int64_t> FilesReceived{0};
  std::atomic<std::int64_t> FilesSkipped{0};
  std::atomic<std::int64_t> BytesReceived{0};
  std::atomic<std::int64_t> BytesSkipped{0};
  // Files of the current or last attempt that did not arrive whole (the sender could not read
  // them or they changed while read, or they could not be written here). The transfer itself
  // still completes; a front end reports these and ends with a failure status.
  std::atomic<std::int64_t> FilesFailed{0};
  // Their paths as the sender sent them, in order. Safe from any thread.
  std::vector<std::string> FailedFilePaths() const;

 private:
  friend Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(const state::TlsCertificate&,
                                                                   const std::string&);
  SimpleReceiver() = default;

  // A batch whose files are stored and wait for a flush to stable storage before they are
  // reported complete.
  struct StoredBatch {
    std::vector<std::pair<std::string, std::int64_t>> completed;  // path as sent, size
    int index = 0;
    std::uint64_t flush = 0;  // the Flusher ask that covers the files
  };
  // A batch whose files are being stored while the message loop goes on.
  struct WritingBatch {
    std::unique_ptr<BatchWriter> writer;  // null: nothing of the batch to store
    std::int64_t bytes = 0;
    std::int64_t transferBytes = 0;  // the transfer byte count with this batch added
    std::int64_t skipped = 0;        // FilesSkipped when the batch arrived
  };
  // Counters that live for one call of receive.
  struct Session {
    std::unique_ptr<WritingBatch> writing;  // waited for before the session ends
    std::deque<StoredBatch> stored;         // oldest first
    std::vector<std::uint8_t> spareBuffer;  // for the next batch to be read into
    const OutputDir* out = nullptr;
    DirCache* dirs = nullptr;  // directories of small files, for queries and batches
    Flusher* flusher = nullptr;
    std::int64_t transferBytes = 0;
    std::int64_t unacked = 0;
    int totalFiles = 0;
    std::int64_t totalSize = 0;
  };
  // How one streamed file ended when the stream itself went well.
  struct FileOutcome {
    std::int64_t streamed = 0;  // payload bytes of this stream
    bool stored = false;        // false: counted as failed, already logged
  };
  struct PartialFile {
    UniqueFd fd;
    bool direct = false;  // written under the final name
  };
  struct BatchPlan {
    std::vector<BatchWriter::Job> jobs;
    std::int64_t bytes = 0;  // of the entries to store
  };

  Result<void> connectAndReceive(const Ctx& ctx, const std::string& code,
                                 const std::vector<std::string>& relays,
                                 const std::string& directAddr);
  Result<void> runReceive(Stream& conn);
  Result<void> handleFileStart(Stream& conn, Session& s);
  Result<void> handleQuery(Stream& conn, Session& s);
  Result<void> handleBatch(Stream& conn, Session& s);
  Result<FileOutcome> receiveFile(Stream& conn, Session& s, const protocol::FileStart& start,
                                  int index, std::int64_t offset);
  Result<PartialFile> openPartialFile(const OwnedAt& final);
  // Checks every path of a batch and opens the directories; fails when a path is refused.
  Result<BatchPlan> planSmallFileBatch(
      const OutputDir& out, DirCache& dirs,
      const std::vector<protocol::SmallFileBatchEntryView>& entries);
  // Waits for the batch being stored, if any, and accounts for its files.
  Result<void> finishWritingBatch(Session& s);
  void log(const std::string& line) const { emitLog(onDiscoveryLog_, line); }
  void fileAction(const std::string& path, std::int64_t size, const char* action,
                  std::int64_t offset = 0, std::string reason = {}) const {
    if (onFileAction_) onFileAction_(FileAction{path, size, action, offset, std::move(reason)});
  }
  void noteFailed(const std::string& path);
  // Reports the files of stored batches complete once a flush covers them; `all` when the
  // caller has just flushed everything itself. Fails when a flush has failed.
  Result<void> reportFlushed(Session& s, bool all);
  bool cancelled() const { return ctx_ && ctx_->done(); }
  void setActiveConn(std::shared_ptr<Stream> conn);
  void clearActiveConn(const std::shared_ptr<Stream>& conn);

  state::TlsCertificate cert_;
  state::DeviceID deviceID_;
  std::string outputPath_;
  std::set<std::string> protectedFiles_;
  std::vector<std::string> extraSubnets_;
  std::string alias_;
  std::string hostname_;
  net::ConnType connType_ = net::ConnType::kDirect;
  Ctx ctx_;

  mutable std::mutex connMu_;
  std::shared_ptr<Stream> activeConn_;                           // guarded by connMu_
  std::shared_ptr<connect::UnifiedConnector> unifiedConnector_;  // guarded by connMu_
  // The certificate digest of the sender of the first link; retries accept only it.
  std::optional<state::DeviceID> peer_;

  ProgressFn onProgress_;
  FileEventFn onFileStart_;
  FileEventFn onFileComplete_;
  FileSkipFn onFileSkip_;
  ManifestFn onManifest_;
  FileActionFn onFileAction_;
  RetryFn onRetry_;
  ConnectionStatusFn onConnectionStatus_;
  LogFn onDiscoveryLog_;
  HostnameFn onPeerHostname_;

  mutable std::mutex failedMu_;
  std::vector<std::string> failedFilePaths_;  // guarded by failedMu_

  // Payloads of the FileData messages being written; they keep their capacity across chunks
  // and files.
  ChunkBuffers chunkBuffers_;
};

// A receiver writing below `outputPath` ("" means the working directory). Errors: "get device
// ID: %w", "get absolute path: %w".
[[nodiscard]] Result<std::unique_ptr<SimpleReceiver>> NewSimpleReceiver(
    const state::TlsCertificate& cert, const std::string& outputPath);

}  // namespace zl::transfer
