#include "app/console.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.h"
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

const std::string kRule(40, '=');

void line(std::string_view text) {
  std::string s(text);
  s += '\n';
  printOut(s);
}

template <typename... Args>
void say(std::string_view format, const Args&... args) {
  printOut(Sprintf(format, args...));
}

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
    say("\r  [%s] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", EscapeControl(label), a, b, pct);
  } else {
    say("\r  [%d/%d] 🔄 %.2f / %.2f MB | Total: %.4f%%    ", index, count, a, b, pct);
  }
}

void printScan(const transfer::ScanProgress& p) {
  std::string current = p.CurrentFile;
  if (current.size() > 40) current = "..." + current.substr(current.size() - 37);
  say("\r  Scanning: %d files - %s", p.ScannedFiles, EscapeControl(current));
}

void printStatus(const net::ConnectionStatus& st) {
  if (st.Phase == "relay") {
    say("  [relay] Connecting to %s...\n", st.Address);
  } else if (st.Phase == "done" && st.Success) {
    say("  ✅ Connected via %s\n", st.FinalMode);
  }
}

// Closes a sender or receiver on every way out of a flow.
template <typename Side>
struct CloseOnExit {
  Side& side;
  ~CloseOnExit() { side.Close(); }
};

// The flows' common beginning: the title and the device certificate.
std::optional<state::TlsCertificate> startFlow() {
  line("ZephLark - File Transfer");
  line(kRule);
  line("\n[1/3] Loading certificate...");
  auto cert = state::LoadOrCreateCertificate();
  if (!cert) {
    say("Error loading certificate: %v\n", cert.error());
    return std::nullopt;
  }
  return std::move(*cert);
}

// A failure's wording, shown safely: it may carry a reason the peer sent.
std::string friendly(const Error& err) { return EscapeControl(transfer::FriendlyError(err)); }

}  // namespace

std::string formatSize(std::int64_t bytes) {
  constexpr double kKB = 1024.0, kMB = 1048576.0, kGB = 1073741824.0;
  const auto b = static_cast<double>(bytes);
  if (bytes >= 1073741824) return Sprintf("%.2f GB", b / kGB);
  if (bytes >= 1048576) return Sprintf("%.2f MB", b / kMB);
  if (bytes < 1024) return Sprintf("%d B", bytes);
  return Sprintf("%.2f KB", b / kKB);
}

bool doSend(const AppOptions& opts, const std::string& path) {
  auto cert = startFlow();
  if (!cert) return false;

  line("[2/3] Scanning files...");
  auto created = transfer::NewSimpleSender({path}, *cert, printScan);
  if (!created) {
    say("\nError creating sender: %v\n", created.error());
    return false;
  }
  std::unique_ptr<transfer::SimpleSender> sender = std::move(*created);
  CloseOnExit<transfer::SimpleSender> closeOnExit{*sender};

  say("\n  Found %d files, total size: %s\n", sender->FileCount(), formatSize(sender->TotalSize()));
  line("[3/3] Starting listener...");
  std::vector<std::string> relays = opts.config.RelayAddrs(opts.relay);
  say("  Relay servers: %v\n", relays);

  sender->SetExtraSubnets(opts.config.ExtraSubnets);
  auto port = sender->StartUnifiedListener(relays, "");
  if (!port) {
    say("  Warning: could not start listener: %v\n", port.error());
  } else {
    say("  Direct listener on port %d\n", *port);
  }

  line("\n" + kRule);
  line("Share this PAIRING CODE with the receiver:");
  say("\n  >>> %s <<<\n\n", sender->PairingCode());
  line(kRule);

  auto addrs = net::GetLocalAddresses();
  if (!addrs.empty()) {
    line("\nLocal addresses (for LAN transfer):");
    for (const auto& a : addrs) say("  - %s\n", a);
  }
  line("\nWaiting for receiver to connect...");
  line("(Press Ctrl+C to cancel)");

  Ctx ctx = Context::WithCancel(Context::Background());
  sender->SetProgressCallback(printProgress);
  sender->SetWaitingConfirmCallback([](const std::string&, std::int64_t) {
    printOut("\r  ⏳ Waiting for confirmation...                        ");
  });
  auto result = sender->WaitForReceiver(ctx);
  bool cancelled = ctx->done();
  ctx->cancel();
  if (result && sender->FilesFailed > 0) return false;  // the summary above lists them
  if (result) {
    line("\n\nTransfer complete!");
    return true;
  }
  if (!cancelled) say("\n\n  ❌ Transfer interrupted: %s\n", friendly(result.error()));
  return false;
}

bool doReceive(const AppOptions& opts, const std::string& code) {
  auto cert = startFlow();
  if (!cert) return false;

  std::error_code ec;
  std::string absOutput = std::filesystem::absolute(opts.output, ec).lexically_normal().string();
  if (ec) absOutput.clear();
  if (absOutput.size() > 1 && absOutput.back() == '/') absOutput.pop_back();
  auto created = transfer::NewSimpleReceiver(*cert, opts.output);
  if (!created) {
    say("Error creating receiver: %v\n", created.error());
    return false;
  }
  std::unique_ptr<transfer::SimpleReceiver> receiver = std::move(*created);
  CloseOnExit<transfer::SimpleReceiver> closeOnExit{*receiver};

  receiver->SetProgressCallback(printProgress);
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> relays = opts.config.RelayAddrs(opts.relay);
  receiver->SetExtraSubnets(opts.config.ExtraSubnets);

  if (!opts.addr.empty()) {
    say("[2/2] Connecting to %s (direct mode)...\n", opts.addr);
  } else {
    line("[2/2] Connecting (LAN + relay)...");
    say("  Relay servers: %v\n", relays);
  }
  receiver->SetConnectionStatusCallback(printStatus);
  auto result = receiver->ConnectWithOptions(ctx, code, relays, opts.addr);
  bool cancelled = ctx->done();
  ctx->cancel();
  if (result && receiver->FilesFailed > 0) return false;  // the summary above lists them
  if (result) {
    line("\n\nTransfer complete!");
    say("Files saved to: %s\n", absOutput);
    return true;
  }
  if (!cancelled) say("\n\n  ❌ Transfer interrupted: %s\n", friendly(result.error()));
  return false;
}

}  // namespace zl::app
