// Sending and receiving from the screens, the receiver announcement and invites. Callbacks run
// on the engine's and discovery's tasks and write into the shared state under its lock; peer
// texts are escaped on the way in.
#include "ui/backend.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "connect/unified_listener.h"
#include "discovery/local_discovery.h"
#include "net/netinfo.h"
#include "state/certificate.h"
#include "transfer/errors.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace zl::ui {
namespace {

using transfer::formatSize;
using Weak = std::weak_ptr<sharedState>;

// Runs `fn` on the shared state under its lock, if the state still exists.
template <typename Fn>
void withShared(const Weak& weak, Fn&& fn) {
  // Callbacks hold only a weak_ptr, so they never keep the state alive. Once the screens drop it,
  // later updates from the engine are silently skipped.
  if (auto s = weak.lock()) {
    std::lock_guard lock(s->mu);
    fn(*s);
  }
}

// Strips leading line breaks and escapes the text before taking the lock. When the log grows past
// kMaxLogLines, the oldest lines are dropped so only the newest kMaxLogLines remain.
void appendLog(const Weak& weak, const std::string& line) {
  // Log lines may start with line breaks or carriage returns of the console; on screen each is
  // one row.
  std::string text = line;
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
  if (text.empty()) return;
  std::string shown = EscapeControl(text);
  withShared(weak, [&shown](sharedState& s) {
    s.logs.push_back(std::move(shown));
    if (s.logs.size() > kMaxLogLines) {
      s.logs.erase(s.logs.begin(), s.logs.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
    }
  });
}

// The two unnamed ints are ignored. The fraction is capped at 1. A total of 0 leaves progressPct
// unchanged, and transferStart is set by the first progress report only.
transfer::ProgressFn progressCallback(const Weak& weak, bool sending) {
  return [weak, sending](std::int64_t itemDone, std::int64_t itemSize, std::int64_t done,
                         std::int64_t total, int, int, const std::string& label) {
    std::string name = EscapeControl(label);
    withShared(weak, [&](sharedState& s) {
      if (!s.transferStart) s.transferStart = Clock::now();
      if (total > 0) {
        double pct = static_cast<double>(done) / static_cast<double>(total);
        s.progressPct = pct > 1 ? 1 : pct;
      }
      s.totalSent = done;
      s.fileProgress = itemDone;
      s.fileSize = itemSize;
      s.currentFile = std::move(name);
      s.status = sending ? "Transferring..." : "Receiving...";
    });
  };
}

// Each new file resets the per-file progress to 0 so the bar does not carry over from the previous
// file.
transfer::FileEventFn fileStartCallback(const Weak& weak) {
  return [weak](const std::string& path, std::int64_t size, int, int) {
    std::string name = EscapeControl(path);
    withShared(weak, [&](sharedState& s) {
      s.currentFile = std::move(name);
      s.fileSize = size;
      s.fileProgress = 0;
    });
  };
}

transfer::HostnameFn hostnameCallback(const Weak& weak) {
  return [weak](const std::string& host) {
    std::string shown = EscapeControl(host);
    withShared(weak, [&](sharedState& s) { s.peerHost = std::move(shown); });
  };
}

// How a failed transfer is reported.
tui::Msg failure(const Ctx& ctx, const Error& err) {
  // A cancelled context reports "Cancelled" whatever error the transfer returned.
  if (ctx->done()) return errorMsg{"Cancelled"};
  return errorMsg{Sprintf("Transfer interrupted: %s", EscapeControl(transfer::FriendlyError(err)))};
}

// A transfer that ran to its end with files that could not be sent or stored (the log names
// them) is not reported complete.
tui::Msg incomplete(std::int64_t failed, std::int64_t total) {
  return errorMsg{Sprintf("Transfer incomplete: %d of %d files failed", failed, total)};
}

// done and transferEnd are set under the lock before doneMsg is returned, so a screen reacting to
// the message already sees them.
tui::Msg success(const Weak& weak) {
  withShared(weak, [](sharedState& s) {
    s.done = true;
    s.transferEnd = Clock::now();
  });
  return doneMsg{true};
}

// Closes the sender or receiver on every return after it was created, including error returns.
template <typename Side>
struct CloseOnExit {
  Side& side;
  ~CloseOnExit() { side.Close(); }
};

}  // namespace

// The forwarder starts at construction and uses invites_ and program_ from then on. The queue
// holds at most 8 invites.
RealBackend::RealBackend(TransferSettings settings)
    : settings_(std::move(settings)),
      invites_(std::make_shared<BoundedQueue<inviteMsg>>(8)),
      forwarder_([this](std::stop_token stop) { forwardInvites(stop); }) {}

// Discovery stops first so no new invites arrive, then the forwarder is asked to stop, which makes
// its pop return empty.
RealBackend::~RealBackend() {
  StopReceiverBroadcast();
  forwarder_.request_stop();
}

void RealBackend::SetProgram(tui::Program* program) {
  std::lock_guard lock(programMu_);
  program_ = program;
}

// Only ENOENT and ENOTDIR mean missing. Any other stat error, such as a permission error, counts
// as existing, so the path is not treated as free.
bool RealBackend::PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The returned command runs the whole send on a worker. It loads the certificate, scans the path,
// starts the listener and its discovery callbacks, publishes the sender, then blocks in
// WaitForReceiver until the transfer ends or the context is cancelled.
tui::Cmd RealBackend::StartSend(SharedRef shared, std::string path, Ctx ctx) {
  Weak weak = shared;
  return {[this, weak, path = std::move(path), ctx](std::stop_token stop) -> tui::Msg {
    // While the body runs, a program stop cancels ctx; if stop was already requested, the cancel
    // runs immediately.
    std::stop_callback cancelOnStop(stop, [&ctx] { ctx->cancel(); });
    auto cert = state::LoadOrCreateCertificate();
    if (!cert) return errorMsg{Sprintf("Certificate: %v", cert.error())};
    withShared(weak, [](sharedState& s) {
      s.status = "Scanning files...";
      s.isSending = true;
    });
    auto onScan = [weak](const transfer::ScanProgress& p) {
      withShared(
          weak, [&p](sharedState& s) { s.status = Sprintf("Scanning: %d files", p.ScannedFiles); });
    };
    // The same log sink serves the scan inside NewSimpleSender and, through SetLogCallback, the
    // transfer after it.
    auto onLog = [weak](const std::string& line) { appendLog(weak, line); };
    auto created = transfer::NewSimpleSender({path}, *cert, onScan, onLog);
    if (!created) return errorMsg{EscapeControl(Sprintf("Scan: %v", created.error()))};
    std::shared_ptr<transfer::SimpleSender> sender = std::move(*created);
    CloseOnExit<transfer::SimpleSender> closeOnExit{*sender};

    sender->SetLogCallback(onLog);
    withShared(weak, [&sender](sharedState& s) {
      s.status =
          Sprintf("Found %d files (%s)", sender->FileCount(), formatSize(sender->TotalSize()));
    });
    sender->SetConnectionStatusCallback([weak](const net::ConnectionStatus& st) {
      if (st.Phase != "done") return;
      std::string mode = EscapeControl(st.FinalMode), host = EscapeControl(st.RemoteHost);
      withShared(weak, [&](sharedState& s) {
        s.status = Sprintf("Connected via %s", mode);
        s.connMode = mode;
        if (!host.empty()) s.peerHost = host;
      });
    });
    sender->SetPeerHostnameCallback(hostnameCallback(weak));
    sender->SetExtraSubnets(settings_.extraSubnets);
    auto port = sender->StartUnifiedListener(settings_.relays, "");
    if (!port) return errorMsg{EscapeControl(Sprintf("Listener: %v", port.error()))};
    if (auto* listener = sender->UnifiedListener()) {
      listener->SetDeviceFoundCallback([weak](const discovery::DiscoveredDevice& d) {
        std::string alias = EscapeControl(d.Alias);
        withShared(weak, [&](sharedState& s) {
          deviceFound(s.discoveredDevices, alias, d.Fingerprint, d.LocalCode);
        });
      });
      listener->SetDeviceLostCallback([weak](const discovery::DiscoveredDevice& d) {
        withShared(weak, [&d](sharedState& s) {
          deviceLost(s.discoveredDevices, d.Fingerprint, d.LocalCode);
        });
      });
    }
    // Publishing the sender into the shared state is what lets SendInviteToDevice reach its
    // listener.
    withShared(weak, [&sender](sharedState& s) { s.sender = sender; });
    withShared(weak, [&sender](sharedState& s) {
      s.code = sender->PairingCode();
      s.status = "Waiting for receiver...";
      s.totalFiles = sender->FileCount();
      s.totalSize = sender->TotalSize();
    });
    sender->SetFileStartCallback(fileStartCallback(weak));
    sender->SetProgressCallback(progressCallback(weak, true));
    auto result = sender->WaitForReceiver(ctx);
    if (!result) return failure(ctx, result.error());
    // A transfer that returned success but had failed files is still reported as incomplete.
    if (sender->FilesFailed > 0) return incomplete(sender->FilesFailed, sender->FileCount());
    return success(weak);
  }};
}

// Mirrors StartSend for the receiving side: files go to the current directory, or an empty path if
// it cannot be read. Manifest, file and progress callbacks feed the shared state while
// ConnectWithOptions blocks.
tui::Cmd RealBackend::StartReceive(SharedRef shared, std::string code, Ctx ctx) {
  Weak weak = shared;
  return {[this, weak, code = std::move(code), ctx](std::stop_token stop) -> tui::Msg {
    std::stop_callback cancelOnStop(stop, [&ctx] { ctx->cancel(); });
    auto cert = state::LoadOrCreateCertificate();
    if (!cert) return errorMsg{Sprintf("Certificate: %v", cert.error())};
    std::error_code ec;
    std::string output = std::filesystem::current_path(ec).string();
    if (ec) output.clear();
    auto created = transfer::NewSimpleReceiver(*cert, output);
    if (!created) return errorMsg{EscapeControl(Sprintf("Receiver: %v", created.error()))};
    std::unique_ptr<transfer::SimpleReceiver> receiver = std::move(*created);
    CloseOnExit<transfer::SimpleReceiver> closeOnExit{*receiver};

    receiver->SetDiscoveryLogCallback([weak](const std::string& line) { appendLog(weak, line); });
    receiver->SetManifestCallback([weak](int files, std::int64_t size) {
      withShared(weak, [&](sharedState& s) {
        s.totalFiles = files;
        s.totalSize = size;
      });
    });
    receiver->SetFileStartCallback(fileStartCallback(weak));
    receiver->SetProgressCallback(progressCallback(weak, false));
    receiver->SetConnectionStatusCallback([weak](const net::ConnectionStatus& st) {
      if (st.Phase == "relay") {
        withShared(weak, [](sharedState& s) { s.status = "Connecting via relay..."; });
      } else if (st.Phase == "done") {
        std::string mode = EscapeControl(st.FinalMode), host = EscapeControl(st.RemoteHost);
        withShared(weak, [&](sharedState& s) {
          s.status = "Connected!";
          s.connMode = mode;
          if (!host.empty()) s.peerHost = host;
        });
      }
    });
    receiver->SetPeerHostnameCallback(hostnameCallback(weak));
    withShared(weak, [](sharedState& s) { s.isSending = false; });
    receiver->SetAlias(net::GetLocalHostname());
    receiver->SetExtraSubnets(settings_.extraSubnets);
    auto result = receiver->ConnectWithOptions(ctx, code, settings_.relays, "");
    if (!result) return failure(ctx, result.error());
    if (receiver->FilesFailed > 0) {
      int total = 0;
      // The total comes from the manifest callback's count, read under the lock.
      withShared(weak, [&total](sharedState& s) { total = s.totalFiles; });
      return incomplete(receiver->FilesFailed, total);
    }
    return success(weak);
  }};
}

// The fingerprint and sender are copied under the lock, and all network work happens outside it.
// The device is looked up again by fingerprint because the list can change between the key press
// and this command. Any miss returns an empty message without a log line.
tui::Cmd RealBackend::SendInviteToDevice(SharedRef shared, int index) {
  Weak weak = shared;
  return {[weak, index](std::stop_token stop) -> tui::Msg {
    std::string fingerprint;
    std::shared_ptr<transfer::SimpleSender> sender;
    bool listed = false;
    withShared(weak, [&](sharedState& s) {
      if (index >= 0 && static_cast<std::size_t>(index) < s.discoveredDevices.size()) {
        fingerprint = s.discoveredDevices[static_cast<std::size_t>(index)].fingerprint;
        sender = s.sender;
        listed = true;
      }
    });
    if (!listed || !sender) return {};
    auto* listener = sender->UnifiedListener();
    if (listener == nullptr) return {};
    auto device = listener->GetDevice(fingerprint);
    if (!device) return {};
    // The command's stop token is passed on so a stopping program can end the invite.
    auto sent = listener->SendInvite(*device, stop);
    std::string line = sent ? Sprintf("Invite sent to %s", device->Alias)
                            : Sprintf("Failed to send invite: %s", sent.error().message());
    line = EscapeControl(line);
    withShared(weak, [&line](sharedState& s) { s.logs.push_back(std::move(line)); });
    return {};
  }};
}

// Any earlier service is stopped first, so at most one runs. A certificate, id or start failure
// returns false and leaves receiverDiscovery_ empty.
bool RealBackend::StartReceiverBroadcast() {
  StopReceiverBroadcast();
  auto cert = state::LoadOrCreateCertificate();
  if (!cert) return false;
  auto id = state::DeviceIDFromCert(*cert);
  if (!id) return false;
  auto service = std::make_unique<discovery::LocalDiscovery>(*id, 0, "");
  service->SetAlias(net::GetLocalHostname());
  service->SetLogCallback([](const std::string&) {});
  service->SetInviteReceivedCallback([this](const discovery::MulticastMessage& m) {
    // Only the first announced address is kept, or an empty string when none is announced.
    onInvite(inviteMsg{m.LocalCode, m.Addresses.empty() ? std::string() : m.Addresses.front(),
                       m.Alias, m.Fingerprint});
  });
  if (!service->Start()) return false;
  receiverDiscovery_ = std::move(service);
  return true;
}

void RealBackend::StopReceiverBroadcast() {
  if (!receiverDiscovery_) return;
  receiverDiscovery_->Stop();
  receiverDiscovery_.reset();
}

// Invites arriving before a program is set are dropped.
void RealBackend::onInvite(const inviteMsg& invite) {
  {
    std::lock_guard lock(programMu_);
    if (program_ == nullptr) return;
  }
  // Never waits: a full queue means the UI already has invites to look at.
  invites_->tryPush(invite);
}

// pop blocks until an invite or a stop; an empty result ends the loop. Send happens under
// programMu_, so SetProgram(nullptr) cannot interleave with it.
void RealBackend::forwardInvites(std::stop_token stop) {
  while (auto invite = invites_->pop(stop)) {
    std::lock_guard lock(programMu_);
    if (program_ != nullptr) program_->Send(*invite);
  }
}

}  // namespace zl::ui
