// View: every screen as styled text. The views copy what they need from the shared state under
// its lock and render after releasing it.
#include <cstdio>

#include "base/format.h"
#include "base/text.h"
#include "transfer/callbacks.h"
#include "tui/width.h"
#include "ui/model.h"

namespace zl::ui {
namespace {

using transfer::formatSize;

// The fields of the shared state the transfer screens and the summary show.
struct Snapshot {
  // Renders each screen of the Model as styled text, which View wraps in a title and a quit hint.
  // The transfer and summary screens first copy the fields they show from the shared state into a
  // Snapshot under its mutex, then build strings from that copy with the lock released; the error
  // screen copies only err. Sending and receiving share transferBody for status, log lines, the
  // overall bar and the current file. Helpers shorten long paths by code point, format durations
  // and pad summary rows to one display width.
  std::string code, status, peerHost, connMode, err, currentFile;
  double progressPct = 0;
  std::int64_t fileProgress = 0, fileSize = 0, totalSize = 0, totalSent = 0;
  int totalFiles = 0;
  std::vector<std::string> logs;
  std::vector<discoveredDev> devices;
  bool isSending = false;
  std::optional<TimePoint> transferStart, transferEnd;
};

// Every field is copied while one lock is held, so a screen never mixes values from two moments of
// a transfer.
Snapshot snapshot(sharedState& s) {
  std::lock_guard lock(s.mu);
  Snapshot out;
  out.code = s.code;
  out.status = s.status;
  out.peerHost = s.peerHost;
  out.connMode = s.connMode;
  out.err = s.err;
  out.currentFile = s.currentFile;
  out.progressPct = s.progressPct;
  out.fileProgress = s.fileProgress;
  out.fileSize = s.fileSize;
  out.totalSize = s.totalSize;
  out.totalSent = s.totalSent;
  out.totalFiles = s.totalFiles;
  out.logs = s.logs;
  out.devices = s.discoveredDevices;
  out.isSending = s.isSending;
  out.transferStart = s.transferStart;
  out.transferEnd = s.transferEnd;
  return out;
}

// Byte offsets of the code points of `s` (invalid bytes count as one each).
std::vector<std::size_t> runeStarts(const std::string& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte starts a code point unless it is a continuation byte 10xxxxxx; for "é!" (bytes C3 A9
    // 21) the result is {0, 2}.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string connectionLabel(const std::string& mode) {
  // Empty means no link yet and shows a dash; unknown modes appear as given.
  if (mode.empty()) return "—";
  if (mode == "LAN") return "LAN direct";
  // Both relay modes share one summary label.
  if (mode == "relay" || mode == "LAN-relay") return "Relay server";
  if (mode == "direct") return "Direct";
  return mode;
}

// Status, log lines, the overall bar with totals and the current item: the part the sending and
// receiving screens share.
std::string transferBody(const Snapshot& s, const Styles& styles_,
                         const tui::ProgressBar& progress) {
  std::string out = "  " + styles_.dim.Render(s.status) + "\n";
  if (!s.logs.empty()) {
    out += "\n";
    for (const auto& l : s.logs) out += "  " + styles_.dim.Render(l) + "\n";
  }
  // The bar and totals appear only once some progress is reported.
  if (s.progressPct > 0) {
    out += "\n  " + progress.ViewAs(s.progressPct) + "\n";
    out += styles_.dim.Render(
               Sprintf("  Total: %s / %s", formatSize(s.totalSent), formatSize(s.totalSize))) +
           "\n";
  }
  if (!s.currentFile.empty()) {
    // Long names keep their last 42 code points after "...", 45 in all.
    out += "\n  📄 " + styles_.selected.Render(shortenRunes(s.currentFile, 45, 42)) + "\n";
    out += styles_.dim.Render(
               Sprintf("    %s / %s", formatSize(s.fileProgress), formatSize(s.fileSize))) +
           "\n";
  }
  return out;
}

}  // namespace

std::string shortenRunes(const std::string& s, std::size_t max, std::size_t keep) {
  const auto starts = runeStarts(s);
  // Counts code points, not bytes or cells: a 50-point path with max 45 and keep 42 becomes "..."
  // plus its last 42. Every call here passes keep three below max, so keep never exceeds the count
  // reached past this test.
  if (starts.size() <= max) return s;
  return "..." + s.substr(starts[starts.size() - keep]);
}

std::string formatDuration(Duration d) {
  // Anything under a second, including zero, shows as "< 1s".
  if (d < std::chrono::seconds(1)) return "< 1s";
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // 3725 s splits into 1 h, 2 m, 5 s and shows "1h2m5s"; 65 s shows "1m5s".
  const auto h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

std::string summaryRow(const std::string& label, const std::string& value, int width) {
  // Widths are terminal cells: with width 56, a 10-cell label and an 8-cell value, pad is 38. Rows
  // wider than width still get one space.
  int pad = width - tui::StringWidth(label) - tui::StringWidth(value);
  if (pad < 1) pad = 1;
  return label + std::string(static_cast<std::size_t>(pad), ' ') + value;
}

std::string Model::View() const {
  std::string body;
  switch (screen) {
    case screenMenu:
      body = viewMenu();
      break;
    case screenSendInput:
      body = viewSendInput();
      break;
    case screenSending:
      body = viewSending();
      break;
    case screenReceiveInput:
      body = viewReceiveInput();
      break;
    case screenReceiving:
      body = viewReceiving();
      break;
    case screenDone:
      body = viewDone();
      break;
    case screenError:
      body = viewError();
      break;
    case screenInvite:
      body = viewInvite();
      break;
  }
  // Every screen shares this header and footer around its body.
  return "\n" + styles_.title.Render("  📁 ZephLark") + "\n\n" + body + "\n\n" +
         styles_.dim.Render("  [Ctrl+C] Quit") + "\n";
}

std::string Model::viewMenu() const {
  // Order matches menuIndex 0 to 2 and the cases of selectMenuItem.
  static const char* const kEntries[] = {"📤  Send", "📥  Receive", "🚪  Exit"};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i == menuIndex) {
      out += "  ▸ " + styles_.selected.Render(kEntries[i]);
    } else {
      out += "    " + styles_.normal.Render(kEntries[i]);
    }
    out += "\n";
  }
  out += "\n" + styles_.dim.Render("  [↑↓] Navigate  [Enter] Select  [S/R] Quick");
  return out;
}

std::string Model::viewSendInput() const {
  return "  📤 Send Files\n\n  Path: " + textInput.View() + "\n\n" +
         styles_.dim.Render("  [Enter] Start  [ESC] Back");
}

std::string Model::viewReceiveInput() const {
  std::string out = "  📥 Receive Files\n\n  Code: " + textInput.View() + "\n\n";
  // Shown only while the broadcast started from the menu is running.
  if (receiverDiscovery) {
    out += styles_.dim.Render("  📡 Waiting for sender to discover this device...") + "\n\n";
  }
  // The save folder is cut to 40 code points and escaped, since a path may hold control
  // characters.
  out +=
      styles_.dim.Render(Sprintf("  Save to: %s", EscapeControl(shortenRunes(workDir(), 40, 37)))) +
      "\n\n";
  out += styles_.dim.Render("  [Enter] Connect  [ESC] Back");
  return out;
}

std::string Model::viewSending() const {
  auto s = snapshot(*shared);
  std::string out = "  📤 Sending\n\n";
  if (!s.code.empty()) {
    // deviceIndex -1 marks the code row, which updateSending reaches with up from the first
    // device.
    out += deviceIndex == -1 ? styles_.selected.Render("  ▸ Code: ") : std::string("    Code: ");
    out += styles_.code.Render(s.code) + "\n";
  }
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    const auto& d = s.devices[i];
    std::string name = d.alias;
    // Without an alias the first eight characters of the fingerprint are shown; a fingerprint of
    // seven or fewer leaves the name empty.
    if (name.empty() && d.fingerprint.size() > 7) name = EscapeControl(d.fingerprint.substr(0, 8));
    if (static_cast<int>(i) == deviceIndex) {
      out += styles_.selected.Render(Sprintf("  ▸ %s", name));
    } else {
      out += styles_.normal.Render(Sprintf("    %s", name));
    }
    out += "\n";
  }
  // The hint appears only when there is a device to pick.
  if (!s.devices.empty()) out += styles_.dim.Render("  [↑↓] Select  [Enter] Send invite") + "\n";
  out += "\n";
  if (!s.peerHost.empty()) {
    out += styles_.success.Render(Sprintf("  📱 Peer: %s", s.peerHost));
    if (!s.connMode.empty()) out += styles_.dim.Render(Sprintf(" (%s)", s.connMode));
    out += "\n\n";
  }
  return out + transferBody(s, styles_, progress);
}

std::string Model::viewReceiving() const {
  auto s = snapshot(*shared);
  // Shows the model's code, the one typed or taken from an accepted invite.
  std::string out = "  📥 Receiving\n\n  Code: " + styles_.code.Render(code) + "\n\n";
  if (!s.peerHost.empty()) {
    out += styles_.success.Render(Sprintf("  💻 Sender: %s", s.peerHost));
    if (!s.connMode.empty()) out += styles_.dim.Render(Sprintf(" (%s)", s.connMode));
    out += "\n\n";
  }
  return out + transferBody(s, styles_, progress);
}

std::string Model::viewDone() const {
  auto s = snapshot(*shared);
  std::string out =
      styles_.success.Render(s.isSending ? "  ✅ Send complete" : "  ✅ Receive complete") + "\n\n";
  Duration elapsed{};
  // With both ends known the recorded span is used; with only a start, the time until now; with
  // neither, zero.
  if (s.transferStart && s.transferEnd) {
    elapsed = *s.transferEnd - *s.transferStart;
  } else if (s.transferStart) {
    elapsed = opts_.now() - *s.transferStart;
  }
  // Clamped so a clock step backwards cannot give a negative duration or speed.
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  // Bytes sent are preferred; while that is 0 the total size stands in.
  const std::int64_t bytes = s.totalSent != 0 ? s.totalSent : s.totalSize;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // Zero elapsed gives speed 0 instead of a division by zero; 10 MiB in 4 s gives 2.5 MiB/s.
  const std::int64_t speed =
      secs > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / secs) : 0;

  constexpr int kRowWidth = 56;
  auto row = [&out](const std::string& label, const std::string& value) {
    out += summaryRow(label, value, kRowWidth) + "\n";
  };
  row("  📄 Files", Sprintf("%d files", s.totalFiles));
  row("  📦 Size", formatSize(bytes));
  row("  ⏱  Duration", formatDuration(elapsed));
  row("  ⚡ Avg speed", formatSize(speed) + "/s");
  row("  🔗 Connection", connectionLabel(s.connMode));
  if (!s.peerHost.empty()) row(s.isSending ? "  📱 Receiver" : "  📱 Sender", s.peerHost);
  if (!s.isSending) {
    const std::string label = "  📂 Saved to";
    // The label's cell width is taken off so label and path together stay within about 55.
    const auto w = static_cast<std::size_t>(tui::StringWidth(label));
    row(label, EscapeControl(shortenRunes(workDir(), 55 - w, 52 - w)));
  }
  out += "\n" + styles_.dim.Render("  [Enter] New transfer  [Q] Quit");
  return out;
}

std::string Model::viewError() const {
  std::string err;
  {
    // Only err is needed, copied under the lock and rendered afterwards.
    std::lock_guard lock(shared->mu);
    err = shared->err;
  }
  return styles_.error.Render("  ❌ Error") + "\n\n  " + styles_.error.Render(err) + "\n\n" +
         styles_.dim.Render("  [Enter/ESC] Back");
}

std::string Model::viewInvite() const {
  std::string out = "  📨 Invite\n\n";
  // Without a pending invite only the key hints are drawn.
  if (pendingInvite) {
    const auto& inv = *pendingInvite;
    // At most eight characters; a five-character fingerprint shows whole.
    const std::string device =
        inv.fingerprint.substr(0, std::min<std::size_t>(8, inv.fingerprint.size()));
    // Fields that came from the peer are escaped before display.
    out +=
        styles_.success.Render(Sprintf("  %s wants to send you files", EscapeControl(inv.alias))) +
        "\n\n";
    out += Sprintf("  Device:   %s\n", EscapeControl(device));
    // A missing direct address shows as a dash.
    out +=
        Sprintf("  Address:  %s\n", EscapeControl(inv.directAddr.empty() ? "—" : inv.directAddr));
    out += "  Code:     " + styles_.code.Render(EscapeControl(inv.code)) + "\n";
    out += styles_.dim.Render(
               Sprintf("  Save to:  %s", EscapeControl(shortenRunes(workDir(), 40, 37)))) +
           "\n\n";
  }
  out += styles_.dim.Render("  [Enter] Accept  [ESC] Decline");
  return out;
}

}  // namespace zl::ui
