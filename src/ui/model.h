// The zephlark screens on the terminal UI runtime: the model, what background work reports into
// it, and the messages that reach Update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tui/program.h"
#include "tui/progress.h"
#include "tui/textinput.h"
#include "ui/styles.h"

namespace zl::transfer {
class SimpleSender;
}

namespace zl::ui {

enum Screen : int {
  screenMenu = 0,
  screenSendInput = 1,
  screenSending = 2,
  screenReceiveInput = 3,
  screenReceiving = 4,
  screenDone = 5,
  screenError = 6,
  screenInvite = 7,  // an invite waits for the user's consent
};

// A receiver seen on the LAN that can be invited.
struct discoveredDev {
  std::string alias;
  std::string fingerprint;
  friend bool operator==(const discoveredDev&, const discoveredDev&) = default;
};

// What background tasks report, read by Update and the views. Every field is guarded by `mu`.
// Text that came from outside (peer host names, paths, log lines, aliases) is stored already
// escaped, so the views never show a raw control character.
struct sharedState {
  std::mutex mu;
  std::string code;
  std::string status;
  double progressPct = 0;
  std::string peerHost;
  std::string connMode;
  bool done = false;
  std::string err;
  std::string currentFile;
  std::int64_t fileProgress = 0;
  std::int64_t fileSize = 0;
  int totalFiles = 0;
  std::int64_t totalSize = 0;
  std::int64_t totalSent = 0;
  std::vector<std::string> logs;
  std::vector<discoveredDev> discoveredDevices;
  bool isSending = false;
  std::optional<TimePoint> transferStart;
  std::optional<TimePoint> transferEnd;
  std::shared_ptr<transfer::SimpleSender> sender;
};
using SharedRef = std::shared_ptr<sharedState>;

// The most log lines a transfer screen keeps.
inline constexpr std::size_t kMaxLogLines = 20;

// Messages besides the runtime's key, paste and size events.
struct tickMsg {
  int gen = 0;  // ticks of an earlier transfer screen are dropped
};
struct doneMsg {
  bool success = true;
};
struct errorMsg {
  std::string err;
};
struct inviteMsg {
  std::string code;
  std::string directAddr;
  std::string alias;
  std::string fingerprint;  // the inviter's; its first 8 characters are shown for consent
};
// The consent screen's answer time ran out for the invite with this serial number.
struct inviteTimeoutMsg {
  int serial = 0;
};
// Copies of a declined invite are no longer ignored after this.
struct inviteForgetMsg {
  int serial = 0;
};

// The work Update starts but does not do itself. The real one drives senders, receivers and LAN
// discovery; tests give their own that records what was asked.
class Backend {
 public:
  virtual ~Backend() = default;
  // Commands that run a whole transfer and return doneMsg or errorMsg.
  virtual tui::Cmd StartSend(SharedRef shared, std::string path, Ctx ctx) = 0;
  virtual tui::Cmd StartReceive(SharedRef shared, std::string code, Ctx ctx) = 0;
  // Command that invites the listed device at `index` of shared->discoveredDevices.
  virtual tui::Cmd SendInviteToDevice(SharedRef shared, int index) = 0;
  // Starts (restarting a running one) or stops the announcement that makes this device visible
  // to senders. Start returns whether it runs. Called on the UI loop; must not block for long.
  virtual bool StartReceiverBroadcast() = 0;
  virtual void StopReceiverBroadcast() = 0;
  // Whether `path` can be sent: false only when it certainly does not exist.
  virtual bool PathExists(const std::string& path) = 0;
};

struct ModelOptions {
  tui::ColorProfile colors = tui::ColorProfile::kAnsi256;
  std::string workDir;                          // where received files go
  std::function<TimePoint()> now = Clock::now;  // the views' clock (done screen duration)
  std::chrono::seconds inviteTimeout{60};
};

class Model : public tui::Model {
 public:
  Model(Backend& backend, ModelOptions opts);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  // State, public for the views and for tests.
  Screen screen = screenMenu;
  int menuIndex = 0;
  tui::TextInput textInput;
  tui::ProgressBar progress;
  std::string filePath;
  std::string code;
  SharedRef shared = std::make_shared<sharedState>();
  int deviceIndex = -1;
  bool receiverDiscovery = false;  // the receiver announcement runs
  Ctx ctx;                         // of the running transfer; its cancel is the transfer's cancel
  int width = 80;                  // of the terminal, in cells
  int tickGen = 0;                 // the generation of the running tick chain

  // The invite that waits for consent, the screen to return to, and the invite counter.
  std::optional<inviteMsg> pendingInvite;
  Screen inviteReturn = screenMenu;
  int inviteSerial = 0;
  std::optional<inviteMsg> declinedInvite;  // its repeated copies are ignored for a while

  const Styles& styles() const { return styles_; }
  const std::string& workDir() const { return opts_.workDir; }

 private:
  tui::Cmd updateKey(const tui::KeyMsg& key);
  tui::Cmd updateMenu(const tui::KeyMsg& key);
  tui::Cmd selectMenuItem();
  tui::Cmd updateInput(const tui::KeyMsg& key);
  tui::Cmd updateSending(const tui::KeyMsg& key);
  tui::Cmd updateInvite(const tui::KeyMsg& key);
  tui::Cmd onInvite(const inviteMsg& invite);
  tui::Cmd startReceiving(const std::string& status);
  tui::Cmd backToMenu();
  void freshShared(const std::string& status);
  void startBroadcast();
  void stopBroadcast();
  Ctx newTransferContext();
  tui::Cmd firstTick();

  std::string viewMenu() const;
  std::string viewSendInput() const;
  std::string viewSending() const;
  std::string viewReceiveInput() const;
  std::string viewReceiving() const;
  std::string viewDone() const;
  std::string viewError() const;
  std::string viewInvite() const;

  Backend& backend_;
  ModelOptions opts_;
  Styles styles_;
};

// The sending screen's invite targets: receivers only (a device that announces a pairing code is
// a sender), each listed once, in the order they were first seen.
void deviceFound(std::vector<discoveredDev>& list, const std::string& alias,
                 const std::string& fingerprint, const std::string& localCode);
void deviceLost(std::vector<discoveredDev>& list, const std::string& fingerprint,
                const std::string& localCode);

// "< 1s", "%ds", "%dm%ds" or "%dh%dm%ds".
std::string formatDuration(Duration d);
// `label`, padding to `width` display cells (at least one space), `value`.
std::string summaryRow(const std::string& label, const std::string& value, int width);
// `s` when it has at most `max` code points, else "..." and its last `keep` code points.
std::string shortenRunes(const std::string& s, std::size_t max, std::size_t keep);

}  // namespace zl::ui
