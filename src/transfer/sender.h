// The sending side of a transfer: built from the user's paths (the scan happens at
// construction), then `transfer` drives one complete exchange over an established link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "net/conn_type.h"
#include "protocol/small_files.h"
#include "protocol/types.h"
#include "state/certificate.h"
#include "state/device_id.h"
#include "transfer/callbacks.h"
#include "transfer/scan.h"

namespace zl::connect {
class UnifiedListener;
class UnifiedConnector;
}  // namespace zl::connect

namespace zl::transfer {

class SimpleSender {
 public:
  SimpleSender(const SimpleSender&) = delete;
  SimpleSender& operator=(const SimpleSender&) = delete;

  // Runs one exchange over `conn` (manifest, every file streamed or batched, completion) and
  // closes `conn` on every way out, first telling the peer why it ends when it fails ("sender
  // cancelled" or "sender error: <friendly wording>"). Blocks until done. One transfer at a
  // time; Close() may be called from any thread to abort it.
  [[nodiscard]] Result<void> transfer(std::shared_ptr<Stream> conn, net::ConnType type);

  // Closes the active link, if any, so that a blocked read or write of `transfer` fails at once,
  // then the listener and its discovery service. Safe from any thread.
  void Close();
  ~SimpleSender();

  // Opens the direct port, joins every relay's room and starts LAN discovery, which announces
  // the pairing code (`code`, or a fresh one when empty). Returns the direct port; fails with
  // "create unified listener: %w". A discovery service that cannot start is only logged. Once per
  // sender: a second call fails with "unified listener already started".
  [[nodiscard]] Result<int> StartUnifiedListener(const std::vector<std::string>& relays,
                                                 const std::string& code);
  // Accepts a link and runs `transfer` on it, up to four times while failures look like a lost
  // connection, pausing 3, 6 and 9 s. After the first link only the same receiver (by its TLS
  // certificate) is accepted again. Blocks until done, failed or `ctx` ended.
  [[nodiscard]] Result<void> WaitForReceiver(const Ctx& ctx);
  // The pairing code the listener announces; empty before StartUnifiedListener.
  std::string PairingCode() const;
  // Null before StartUnifiedListener; afterwards valid as long as the sender. Any thread.
  connect::UnifiedListener* UnifiedListener() const { return listener().get(); }
  // The direct port StartUnifiedListener opens (tests pass 0 for a free one).
  void SetListenPort(int port) { listenPort_ = port; }

  // The context tested between files and between data chunks; null means never cancelled.
  // Set before `transfer`.
  void SetContext(Ctx ctx) { ctx_ = std::move(ctx); }
  // The host name sent in the manifest (default: the machine's).
  void SetLocalHostname(std::string name) { hostname_ = std::move(name); }
  void SetExtraSubnets(std::vector<std::string> subnets) { extraSubnets_ = std::move(subnets); }
  const std::vector<std::string>& ExtraSubnets() const { return extraSubnets_; }

  void SetProgressCallback(ProgressFn fn) { onProgress_ = std::move(fn); }
  void SetFileStartCallback(FileEventFn fn) { onFileStart_ = std::move(fn); }
  void SetFileCompleteCallback(FileEventFn fn) { onFileComplete_ = std::move(fn); }
  void SetFileSkipCallback(FileSkipFn fn) { onFileSkip_ = std::move(fn); }
  void SetConnectionStatusCallback(ConnectionStatusFn fn) { onConnectionStatus_ = std::move(fn); }
  void SetPeerHostnameCallback(HostnameFn fn) { onPeerHostname_ = std::move(fn); }
  void SetLogCallback(LogFn fn) { onLog_ = std::move(fn); }
  void SetWaitingConfirmCallback(WaitingConfirmFn fn) { onWaitingConfirm_ = std::move(fn); }
  void SetFileActionCallback(FileActionFn fn) { onFileAction_ = std::move(fn); }
  void SetRetryCallback(RetryFn fn) { onRetry_ = std::move(fn); }
  const ConnectionStatusFn& connectionStatusCallback() const { return onConnectionStatus_; }

  const state::DeviceID& DeviceID() const { return deviceID_; }
  const state::TlsCertificate& Certificate() const { return cert_; }
  const std::string& BasePath() const { return basePath_; }
  const std::vector<protocol::FileEntry>& Files() const { return files_; }
  std::int64_t TotalSize() const { return totalSize_; }
  // Entries that are not directories.
  int FileCount() const;
  std::vector<std::string> SkippedFilePaths() const;
  // Files of the current or last transfer that could not be sent whole: unreadable, or changed
  // in size while read. The transfer itself still completes; a front end reports these and
  // ends with a failure status. Safe from any thread.
  std::vector<std::string> FailedFilePaths() const;

  // Sets the counters to 0 and empties the skipped-path list (before every new attempt).
  void resetTransferCounters();

  // Counters of the current or last transfer; written by the transfer's thread only.
  std::atomic<std::int64_t> FilesSent{0};
  std::atomic<std::int64_t> FilesSkipped{0};
  std::atomic<std::int64_t> BytesSent{0};
  std::atomic<std::int64_t> BytesSkipped{0};
  std::atomic<std::int64_t> FilesFailed{0};

  // Reads one ChunkAck, waiting 60 s and then 30 s longer on each of five retries after a
  // timeout (810 s in all); each retry is logged. Other errors return at once.
  [[nodiscard]] Result<void> readChunkAckWithRetry(Stream& conn);

 private:
  friend Result<std::unique_ptr<SimpleSender>> NewSimpleSender(const std::vector<std::string>&,
                                                               const state::TlsCertificate&,
                                                               const ScanProgressFn&, const LogFn&);
  SimpleSender() = default;

  struct StreamResult {
    std::int64_t sent = 0;
    std::int64_t unacked = 0;
    bool whole = true;  // false: unreadable or changed while read; already logged
  };
  struct BatchResult {
    int sent = 0;
    int leftOut = 0;
    std::int64_t unacked = 0;
  };

  Result<void> runTransfer(Stream& conn);
  Result<StreamResult> sendFileData(Stream& conn, const protocol::FileEntry& entry, int index,
                                    int total, std::int64_t& progress, std::int64_t offset,
                                    std::int64_t unacked);
  Result<BatchResult> sendSmallFileBatch(Stream& conn,
                                         std::span<const protocol::FileEntry* const> run,
                                         std::int64_t& progress, std::int64_t unacked, int total);
  void log(const std::string& line) const { emitLog(onLog_, line); }
  void fileAction(const std::string& path, std::int64_t size, const char* action,
                  std::int64_t offset = 0, std::string reason = {}) const {
    if (onFileAction_) onFileAction_(FileAction{path, size, action, offset, std::move(reason)});
  }
  void noteSkipped(const std::string& path);
  void noteFailed(const std::string& path);
  bool cancelled() const { return ctx_ && ctx_->done(); }
  bool relay() const { return connType_ == net::ConnType::kRelay; }
  std::string fullPath(const std::string& rel) const;
  void setActiveConn(std::shared_ptr<Stream> conn);
  void clearActiveConn(const std::shared_ptr<Stream>& conn);

  state::TlsCertificate cert_;
  state::DeviceID deviceID_;
  std::string basePath_;
  std::vector<protocol::FileEntry> files_;
  std::int64_t totalSize_ = 0;
  std::vector<std::string> extraSubnets_;
  net::ConnType connType_ = net::ConnType::kDirect;
  std::string hostname_;
  Ctx ctx_;

  mutable std::mutex connMu_;
  std::shared_ptr<Stream> activeConn_;  // guarded by connMu_

  ProgressFn onProgress_;
  FileEventFn onFileStart_;
  FileEventFn onFileComplete_;
  FileSkipFn onFileSkip_;
  ConnectionStatusFn onConnectionStatus_;
  HostnameFn onPeerHostname_;
  LogFn onLog_;
  WaitingConfirmFn onWaitingConfirm_;
  FileActionFn onFileAction_;
  RetryFn onRetry_;

  std::shared_ptr<connect::UnifiedListener> listener() const;
  mutable std::mutex listenerMu_;
  // Set once by StartUnifiedListener; Close and the front ends read it from other threads.
  std::shared_ptr<connect::UnifiedListener> unifiedListener_;  // guarded by listenerMu_
  std::optional<int> listenPort_;
  // The certificate digest of the receiver of the first link; retries accept only it.
  std::optional<state::DeviceID> peer_;

  mutable std::mutex skippedMu_;
  std::vector<std::string> skippedFilePaths_;  // guarded by skippedMu_ (read by front ends)
  std::vector<std::string> failedFilePaths_;   // guarded by skippedMu_
  // One read buffer for every streamed file: room for the FileData header and 1 MiB of data.
  std::vector<std::uint8_t> frame_;
  // Small-file batches are built here, one after the other, with the files read into place.
  protocol::SmallFileBatchBuilder batchBuilder_;
};

// Scans `paths` (as the user typed them; every front end passes one) into a sender. Errors:
// "get device ID: %w", "no paths provided", "get absolute path for %s: %w", "stat path %s:
// %w", "scan path %s: %w". `onScan` gets ScanProgress reports from the scan's ticker thread;
// `log` gets the scan's log lines (standard output when unset).
[[nodiscard]] Result<std::unique_ptr<SimpleSender>> NewSimpleSender(
    const std::vector<std::string>& paths, const state::TlsCertificate& cert,
    const ScanProgressFn& onScan = {}, const LogFn& log = {});

}  // namespace zl::transfer
