#include "app/console.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/events.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/netinfo.h"
#include "state/certificate.h"
#include "transfer/errors.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace zl::app {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kRule(40, '=');

// What one flow shows: the human lines, fewer of them with --quiet (no progress lines and no
// discovery or per-file chatter), or with --json only JSON Lines events. Callbacks reach it from
// the transfer's task and from connection tasks, so the event state sits under a lock.
class Output {
 public:
  explicit Output(const AppOptions& opts) : json_(opts.json), quiet_(opts.quiet) {}

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }

  // Lines every human mode prints: the code, warnings, the verdict.
  template <typename... Args>
  void say(std::string_view format, const Args&... args) {
    if (!json_) printOut(Sprintf(format, args...));
  }
  void line(std::string_view text) {
    if (json_) return;
    std::string s(text);
    s += '\n';
    printOut(s);
  }
  // Lines --quiet leaves out.
  template <typename... Args>
  void chatter(std::string_view format, const Args&... args) {
    if (!quiet_) say(format, args...);
  }
  void chatterLine(std::string_view text) {
    if (!quiet_) line(text);
  }
  // Where the engine's own log lines go: the console, or nowhere with --json and --quiet.
  LogFn engineLog() const {
    if (json_ || quiet_) return [](const std::string&) {};
    return {};
  }

  void emit(const ordered_json& ev) {
    if (json_) events_.Emit(ev);
  }

  // The link of the current attempt; its "connected" event goes out with the peer's host name,
  // or before the next event when the peer sends none.
  void connected(const net::ConnectionStatus& st) {
    std::lock_guard lock(mu_);
    ordered_json ev = JsonEvents::Make("connected");
    ev["link"] = st.FinalMode;
    PutText(ev, "peer_address", st.Address);
    if (!st.PeerID.empty()) ev["peer_device_id"] = st.PeerID;
    pending_ = std::move(ev);
    started_ = Clock::now();  // the figures of "done" describe the last link, as the counters do
  }
  void peerHost(const std::string& host) {
    std::lock_guard lock(mu_);
    if (!pending_) return;
    PutText(*pending_, "peer_host", host);
    flushLocked();
  }

  void file(const transfer::FileAction& a) {
    std::lock_guard lock(mu_);
    flushLocked();
    ordered_json ev = JsonEvents::Make("file");
    PutText(ev, "path", a.path);
    ev["size"] = a.size;
    ev["action"] = a.action;
    if (a.action == "resume") ev["offset"] = a.offset;
    if (!a.reason.empty()) PutText(ev, "reason", a.reason);
    outcome_[a.path] = a.action;
    emitLocked(ev);
  }

  void progress(std::int64_t done, std::int64_t total, const std::string& label) {
    std::lock_guard lock(mu_);
    double rate = 0;
    if (!json_ || !pacer_.Due(done, ProgressPacer::Clock::now(), rate)) return;
    flushLocked();
    ordered_json ev = JsonEvents::Make("progress");
    ev["bytes_done"] = done;
    ev["bytes_total"] = total;
    PutText(ev, "path", label);
    ev["rate"] = static_cast<std::int64_t>(rate);
    emitLocked(ev);
  }

  void retry(int attempt, std::chrono::seconds wait, const Error& why) {
    const std::string wording = transfer::FriendlyError(why);
    if (quiet_ && !json_) {
      // The engine's own retry lines are silenced with the rest of its chatter; these two are
      // warnings and stay.
      say("\n  ⚠️ 传输中断: %v\n", OutsideText{wording});
      say("  🔄 准备重连 (%d/%d)...\n", attempt, 3);
    }
    std::lock_guard lock(mu_);
    flushLocked();
    ordered_json ev = JsonEvents::Make("retry");
    ev["attempt"] = attempt;
    ev["wait"] = wait.count();
    PutText(ev, "reason", wording);
    ev["code"] = std::string(MachineCode(why));
    emitLocked(ev);
  }

  // The end of a transfer that completed.
  void done(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    flushLocked();
    int files = 0, skipped = 0, failed = 0;
    for (const auto& [path, action] : outcome_) {
      if (action == "skip") {
        ++skipped;
      } else if (action == "failed") {
        ++failed;
      } else {
        ++files;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    summary_ = Sprintf("  %d files, %d skipped, %d failed, %s in %.1f s\n", files, skipped, failed,
                       formatSize(bytes), secs);
    ordered_json ev = JsonEvents::Make("done");
    ev["files"] = files;
    ev["skipped"] = skipped;
    ev["failed"] = failed;
    ev["bytes"] = bytes;
    ev["seconds"] = std::round(secs * 1000) / 1000;
    ev["rate"] = secs > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / secs) : 0;
    emitLocked(ev);
  }
  const std::string& summary() const { return summary_; }

  void error(std::string_view message, std::string_view code) {
    std::lock_guard lock(mu_);
    flushLocked();
    ordered_json ev = JsonEvents::Make("error");
    PutText(ev, "message", message);
    ev["code"] = std::string(code);
    emitLocked(ev);
  }

 private:
  void flushLocked() {
    if (!pending_) return;
    emitLocked(*pending_);
    pending_.reset();
  }
  void emitLocked(const ordered_json& ev) {
    if (json_) events_.Emit(ev);
  }

  const bool json_;
  const bool quiet_;
  JsonEvents events_;
  std::mutex mu_;
  std::optional<ordered_json> pending_;
  std::map<std::string, std::string> outcome_;  // path -> the last action reported for it
  ProgressPacer pacer_;
  Clock::time_point started_ = Clock::now();
  std::string summary_;
};

// The progress line both directions share; it overwrites itself.
void printProgress(std::int64_t itemDone, std::int64_t itemSize, std::int64_t done,
                   std::int64_t total, int index, int count, const std::string& label) {
  if (itemSize > 0 && itemSize < itemDone) itemDone = itemSize;
  double pct = 0;
  if (total > 0) {
    pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    if (pct > 100) pct = 100;
  }
  const double mib = 1048576.0;
  double a = static_cast<double>(itemDone) / mib;
  double b = static_cast<double>(itemSize) / mib;
  if (label.size() > 5 && label.rfind("batch ", 0) == 0) {
    printOut(Sprintf("\r  [%s] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", label, a, b, pct));
  } else {
    printOut(Sprintf("\r  [%d/%d] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", index, count, a, b, pct));
  }
}

transfer::ProgressFn progressPrinter(Output& out) {
  if (out.json()) {
    return [&out](std::int64_t, std::int64_t, std::int64_t done, std::int64_t total, int, int,
                  const std::string& label) { out.progress(done, total, label); };
  }
  if (out.quiet()) return {};
  return printProgress;
}

transfer::ScanProgressFn scanPrinter(const Output& out) {
  if (out.json() || out.quiet()) return {};
  return [](const transfer::ScanProgress& p) {
    std::string current = p.CurrentFile;
    if (current.size() > 40) current = "..." + current.substr(current.size() - 37);
    printOut(Sprintf("\r  Scanning: %d files - %s", p.ScannedFiles, OutsideText{current}));
  };
}

// Registers the callbacks every flow shares on a sender or a receiver.
template <typename Side>
void watch(Side& side, Output& out, bool printConnected) {
  side.SetProgressCallback(progressPrinter(out));
  side.SetConnectionStatusCallback([&out, printConnected](const net::ConnectionStatus& st) {
    if (st.Phase == "relay") {
      if (printConnected) out.chatter("  [relay] Connecting to %s...\n", OutsideText{st.Address});
    } else if (st.Phase == "done" && st.Success) {
      if (printConnected) out.chatter("  ✅ Connected via %s\n", st.FinalMode);
      out.connected(st);
    }
  });
  side.SetPeerHostnameCallback([&out](const std::string& host) { out.peerHost(host); });
  side.SetFileActionCallback([&out](const transfer::FileAction& a) { out.file(a); });
  side.SetRetryCallback([&out](int attempt, std::chrono::seconds wait, const Error& why) {
    out.retry(attempt, wait, why);
  });
}

// Closes a sender or receiver on every way out of a flow.
template <typename Side>
struct CloseOnExit {
  Side& side;
  ~CloseOnExit() { side.Close(); }
};

// After a cancel the transfer normally ends at its next step, telling the peer. A side blocked
// on a peer that sends nothing would wait out its read deadline; past a short grace its link is
// closed instead.
template <typename Side>
class CloseAfterCancel {
 public:
  static constexpr auto kGrace = 5s;
  CloseAfterCancel(const Ctx& ctx, Side& side)
      : thread_([ctx, &side](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          auto wake = ctx->onDone([&m, &cv] {
            std::lock_guard lock(m);
            cv.notify_all();
          });
          std::unique_lock lock(m);
          if (!cv.wait(lock, stop, [&ctx] { return ctx->done(); })) return;
          lock.unlock();
          if (sleepFor(stop, kGrace)) side.Close();
        }) {}

 private:
  std::jthread thread_;
};

// The flows' common beginning: the title and the device certificate.
std::optional<state::TlsCertificate> startFlow(Output& out) {
  out.chatterLine("ZephLark - File Transfer");
  out.chatterLine(kRule);
  out.chatterLine("\n[1/3] Loading certificate...");
  auto cert = state::LoadOrCreateCertificate();
  if (!cert) {
    out.say("Error loading certificate: %v\n", OutsideText{cert.error().message()});
    out.error(cert.error().message(), MachineCode(cert.error()));
    return std::nullopt;
  }
  return std::move(*cert);
}

// The end of a flow: the verdict and, with --json, the last event.
bool finish(Output& out, const Result<void>& result, bool cancelled, std::int64_t bytes,
            const std::string& savedTo, std::int64_t failedFiles) {
  if (result && failedFiles > 0) {
    out.done(bytes);  // the engine's summary above names the files that failed
    return false;
  }
  if (result) {
    out.done(bytes);
    out.line("\n\nTransfer complete!");
    if (!savedTo.empty()) out.say("Files saved to: %s\n", OutsideText{savedTo});
    if (out.quiet()) out.say("%s", out.summary());
    return true;
  }
  if (cancelled) {
    out.error("interrupted", "interrupted");
    return false;
  }
  const std::string wording = transfer::FriendlyError(result.error());
  out.say("\n\n  ❌ Transfer interrupted: %s\n", OutsideText{wording});
  out.error(wording, MachineCode(result.error()));
  return false;
}

}  // namespace

bool doSend(const AppOptions& opts, const std::string& path, const Ctx& parent) {
  Output out(opts);
  auto cert = startFlow(out);
  if (!cert) return false;

  out.chatterLine("[2/3] Scanning files...");
  auto created = transfer::NewSimpleSender({path}, *cert, scanPrinter(out), out.engineLog());
  if (!created) {
    out.say("\nError creating sender: %v\n", OutsideText{created.error().message()});
    out.error(created.error().message(), MachineCode(created.error()));
    return false;
  }
  std::unique_ptr<transfer::SimpleSender> sender = std::move(*created);
  CloseOnExit<transfer::SimpleSender> closeOnExit{*sender};
  sender->SetLogCallback(out.engineLog());

  out.chatter("\n  Found %d files, total size: %s\n", sender->FileCount(),
              formatSize(sender->TotalSize()));
  out.chatterLine("[3/3] Starting listener...");
  std::vector<std::string> relays = opts.config.RelayAddrs(opts.relay);
  out.chatter("  Relay servers: %v\n", relays);

  sender->SetExtraSubnets(opts.config.ExtraSubnets);
  auto port = sender->StartUnifiedListener(relays, "");
  if (!port) {
    out.say("  Warning: could not start listener: %v\n", OutsideText{port.error().message()});
  } else {
    out.chatter("  Direct listener on port %d\n", *port);
  }

  out.line("\n" + kRule);
  out.line("Share this PAIRING CODE with the receiver:");
  out.say("\n  >>> %s <<<\n\n", sender->PairingCode());
  out.line(kRule);

  auto addrs = net::GetLocalAddresses();
  if (!addrs.empty()) {
    out.chatterLine("\nLocal addresses (for LAN transfer):");
    for (const auto& a : addrs) out.chatter("  - %s\n", a);
  }
  {
    ordered_json ev = JsonEvents::Make("code");
    ev["code"] = sender->PairingCode();
    ev["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
    ev["addresses"] = addrs;
    out.emit(ev);
  }
  {
    ordered_json ev = JsonEvents::Make("scan");
    ev["files"] = sender->FileCount();
    ev["bytes"] = sender->TotalSize();
    out.emit(ev);
  }
  out.chatterLine("\nWaiting for receiver to connect...");
  out.chatterLine("(Press Ctrl+C to cancel)");

  Ctx ctx = Context::WithCancel(parent);
  watch(*sender, out, false);
  if (!out.json() && !out.quiet()) {
    sender->SetWaitingConfirmCallback([](const std::string&, std::int64_t) {
      printOut("\r  ⏳ Waiting for confirmation...                        ");
    });
  }
  Result<void> result;
  {
    CloseAfterCancel<transfer::SimpleSender> closer(ctx, *sender);
    result = sender->WaitForReceiver(ctx);
  }
  bool cancelled = ctx->done();
  ctx->cancel();
  // The sender counts the files the receiver had among the bytes it got through.
  return finish(out, result, cancelled, sender->BytesSent - sender->BytesSkipped, "",
                sender->FilesFailed);
}

bool doReceive(const AppOptions& opts, const std::string& code, const Ctx& parent) {
  Output out(opts);
  auto cert = startFlow(out);
  if (!cert) return false;

  std::error_code ec;
  std::string absOutput = std::filesystem::absolute(opts.output, ec).lexically_normal().string();
  if (ec) absOutput.clear();
  if (absOutput.size() > 1 && absOutput.back() == '/') absOutput.pop_back();
  auto created = transfer::NewSimpleReceiver(*cert, opts.output);
  if (!created) {
    out.say("Error creating receiver: %v\n", OutsideText{created.error().message()});
    out.error(created.error().message(), MachineCode(created.error()));
    return false;
  }
  std::unique_ptr<transfer::SimpleReceiver> receiver = std::move(*created);
  CloseOnExit<transfer::SimpleReceiver> closeOnExit{*receiver};
  receiver->SetDiscoveryLogCallback(out.engineLog());

  Ctx ctx = Context::WithCancel(parent);
  std::vector<std::string> relays = opts.config.RelayAddrs(opts.relay);
  receiver->SetExtraSubnets(opts.config.ExtraSubnets);

  if (!opts.addr.empty()) {
    out.chatter("[2/2] Connecting to %s (direct mode)...\n", opts.addr);
  } else {
    out.chatterLine("[2/2] Connecting (LAN + relay)...");
    out.chatter("  Relay servers: %v\n", relays);
  }
  watch(*receiver, out, true);
  Result<void> result;
  {
    CloseAfterCancel<transfer::SimpleReceiver> closer(ctx, *receiver);
    result = receiver->ConnectWithOptions(ctx, code, relays, opts.addr);
  }
  bool cancelled = ctx->done();
  ctx->cancel();
  return finish(out, result, cancelled, receiver->BytesReceived, absOutput,
                receiver->FilesFailed);
}

}  // namespace zl::app
