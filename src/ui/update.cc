// Update: how keys, ticks and the results of background work move the model between screens.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "ui/model.h"

namespace zl::ui {
namespace {

// Routes every message the terminal loop delivers to the Model and moves it between the menu,
// input, transfer, invite, done and error screens. A transfer is started by handing the backend a
// new sharedState and a new cancel context; a chain of ticks then polls that state under its mutex
// until it reports done. Ticks carry a generation number, so a chain left from an earlier transfer
// dies on arrival. Invites use a serial the same way: each invite, answer or timeout bumps
// inviteSerial, so timers scheduled for an older one do nothing. Failures from the backend and
// from typed input both land in shared->err, which the error screen reads.
constexpr auto kTickInterval = std::chrono::milliseconds(100);
// Copies of an invite arrive about 100 ms apart; after a decline they are ignored this long.
constexpr auto kDeclinedInviteMemory = std::chrono::milliseconds(2000);

// The typed value without white space around it and without quotes at either end (a pasted
// quoted path); inner white space stays.
std::string cleanInput(const std::string& value) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  // Spaces are stripped before quotes, so `  "a b"  ` becomes `a b`, while space inside the
  // quotes, as in `" a "`, is kept. Quotes need not match: any ' or " at either end is removed,
  // repeatedly.
  std::size_t b = 0, e = value.size();
  while (b < e && isSpace(value[b])) ++b;
  while (e > b && isSpace(value[e - 1])) --e;
  while (b < e && isQuote(value[b])) ++b;
  while (e > b && isQuote(value[e - 1])) --e;
  return value.substr(b, e - b);
}

// directAddr is not compared, so a copy arriving with another address still counts as the same
// invite.
bool sameInvite(const inviteMsg& a, const inviteMsg& b) {
  return a.code == b.code && a.fingerprint == b.fingerprint && a.alias == b.alias;
}

}  // namespace

Model::Model(Backend& backend, ModelOptions opts)
    : textInput(opts.colors),
      progress(opts.colors),
      backend_(backend),
      opts_(std::move(opts)),
      styles_(opts_.colors) {}

tui::Cmd Model::Init() { return textInput.BlinkCmd(); }

tui::Cmd Model::firstTick() {
  // Bumping the generation orphans any tick still queued from an earlier chain, so only one
  // polling loop is live at a time.
  const int gen = ++tickGen;
  return tui::Tick(kTickInterval, [gen] { return tui::Msg(tickMsg{gen}); });
}

void Model::freshShared(const std::string& status) {
  // A new object is made rather than the old one cleared, so the model reads only the state handed
  // to the latest transfer.
  shared = std::make_shared<sharedState>();
  shared->status = status;
}

// receiverDiscovery keeps what the backend returns; the receive-input screen shows its waiting
// line only while it is true.
void Model::startBroadcast() { receiverDiscovery = backend_.StartReceiverBroadcast(); }

void Model::stopBroadcast() {
  backend_.StopReceiverBroadcast();
  receiverDiscovery = false;
}

Ctx Model::newTransferContext() {
  // Cancelling first means the model holds at most one live context; the previous transfer is told
  // to stop before the next begins.
  if (ctx) ctx->cancel();
  ctx = Context::WithCancel(Context::Background());
  return ctx;
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  if (const auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width = size->width;
    return {};
  }
  if (const auto* done = std::any_cast<doneMsg>(&msg)) {
    // A done without success changes nothing here; the error screen comes from an errorMsg or from
    // err in the shared state.
    if (done->success) screen = screenDone;
    return {};
  }
  if (const auto* tick = std::any_cast<tickMsg>(&msg)) {
    // For example, a tick from generation 3 arriving after tickGen became 4 is dropped and not
    // rescheduled.
    if (tick->gen != tickGen) return {};
    bool isDone = false;
    bool failed = false;
    {
      std::lock_guard lock(shared->mu);
      isDone = shared->done;
      // Any non-empty err turns a finished transfer into an error.
      failed = !shared->err.empty();
    }
    if (isDone) {
      screen = failed ? screenError : screenDone;
      return {};
    }
    // The chain reschedules itself only on the transfer screens; leaving them ends polling until
    // firstTick starts a new chain.
    if (screen == screenSending || screen == screenReceiving) {
      const int gen = tickGen;
      return tui::Tick(kTickInterval, [gen] { return tui::Msg(tickMsg{gen}); });
    }
    return {};
  }
  if (const auto* failure = std::any_cast<errorMsg>(&msg)) {
    {
      std::lock_guard lock(shared->mu);
      // Stored in the shared state because viewError reads only shared->err.
      shared->err = failure->err;
    }
    screen = screenError;
    return {};
  }
  if (const auto* key = std::any_cast<tui::KeyMsg>(&msg)) return updateKey(*key);
  if (const auto* invite = std::any_cast<inviteMsg>(&msg)) return onInvite(*invite);
  if (const auto* timeout = std::any_cast<inviteTimeoutMsg>(&msg)) {
    // Counts only if the same invite is still on screen; accepting, declining or a newer invite
    // has changed inviteSerial. It then acts as a decline.
    if (screen == screenInvite && timeout->serial == inviteSerial) {
      declinedInvite = pendingInvite;
      pendingInvite.reset();
      screen = inviteReturn;
      const int serial = inviteSerial;
      return tui::Tick(kDeclinedInviteMemory,
                       [serial] { return tui::Msg(inviteForgetMsg{serial}); });
    }
    return {};
  }
  if (const auto* forget = std::any_cast<inviteForgetMsg>(&msg)) {
    // If the serial has moved on, this old timer leaves a newer declined invite in place.
    if (forget->serial == inviteSerial) declinedInvite.reset();
    return {};
  }
  // Other messages, such as the cursor blink, matter only while the text field is shown.
  if (screen == screenSendInput || screen == screenReceiveInput) return textInput.Update(msg);
  return {};
}

tui::Cmd Model::updateKey(const tui::KeyMsg& key) {
  const std::string& k = key.name;
  // Stops the broadcast and cancels any transfer before quitting, on every screen.
  if (k == "ctrl+c") {
    stopBroadcast();
    if (ctx) ctx->cancel();
    return tui::Quit();
  }
  // On input screens q is text for the field, so it quits only on screens without one.
  if ((k == "q" || k == "Q") &&
      (screen == screenMenu || screen == screenDone || screen == screenError)) {
    return tui::Quit();
  }
  if (k == "esc" && (screen == screenSendInput || screen == screenReceiveInput)) {
    screen = screenMenu;
    return {};
  }
  // Checked before the switch, so done and error need no handler of their own.
  if ((k == "esc" && screen == screenError) ||
      (k == "enter" && (screen == screenDone || screen == screenError))) {
    return backToMenu();
  }
  switch (screen) {
    case screenMenu:
      return updateMenu(key);
    case screenSendInput:
    case screenReceiveInput:
      return updateInput(key);
    case screenSending:
      return updateSending(key);
    case screenInvite:
      return updateInvite(key);
    default:
      return {};
  }
}

tui::Cmd Model::backToMenu() {
  screen = screenMenu;
  // Clears status and error left by the last transfer and reopens discovery, which starting a
  // transfer had stopped.
  freshShared("");
  startBroadcast();
  return {};
}

tui::Cmd Model::updateMenu(const tui::KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "up" || k == "k") {
    if (menuIndex > 0) --menuIndex;
  } else if (k == "down" || k == "j") {
    // Index 2 is Exit, the last of the three entries drawn by viewMenu.
    if (menuIndex < 2) ++menuIndex;
  } else if (k == "enter" || k == " ") {
    return selectMenuItem();
  } else if (k == "1" || k == "s" || k == "S") {
    menuIndex = 0;
    return selectMenuItem();
  } else if (k == "2" || k == "r" || k == "R") {
    menuIndex = 1;
    return selectMenuItem();
  }
  return {};
}

tui::Cmd Model::selectMenuItem() {
  switch (menuIndex) {
    case 0:
      screen = screenSendInput;
      textInput.Placeholder = "File or folder path...";
      break;
    case 1:
      screen = screenReceiveInput;
      textInput.Placeholder = "6-digit code...";
      break;
    default:
      // Index 2, Exit, or any other value quits.
      return tui::Quit();
  }
  // Reset clears text from an earlier visit before Focus returns the blink command.
  textInput.Reset();
  return textInput.Focus();
}

tui::Cmd Model::updateInput(const tui::KeyMsg& key) {
  if (key.name != "enter") return textInput.Update(key);
  const std::string value = cleanInput(textInput.Value());
  // A value that is blank, or only quotes, after cleaning is ignored and the field stays open.
  if (value.empty()) return {};
  if (screen == screenSendInput) {
    if (!backend_.PathExists(value)) {
      {
        std::lock_guard lock(shared->mu);
        // No transfer starts, so the error goes into the current shared state instead of a new
        // one.
        shared->err = "Path does not exist";
      }
      screen = screenError;
      return {};
    }
    filePath = value;
    // Discovery stops first, and the new shared state exists before StartSend receives it, so
    // progress lands where the view reads.
    stopBroadcast();
    screen = screenSending;
    freshShared("Scanning files...");
    Ctx c = newTransferContext();
    return tui::Batch({backend_.StartSend(shared, filePath, c), firstTick()});
  }
  // Only the length is tested here; "12345", with five characters, goes to the error screen.
  if (value.size() != 6) {
    {
      std::lock_guard lock(shared->mu);
      shared->err = "Code must be 6 digits";
    }
    screen = screenError;
    return {};
  }
  code = value;
  return startReceiving("Connecting...");
}

// Used by both a typed code and an accepted invite; code must already hold the value to receive
// with.
tui::Cmd Model::startReceiving(const std::string& status) {
  stopBroadcast();
  screen = screenReceiving;
  freshShared(status);
  Ctx c = newTransferContext();
  return tui::Batch({backend_.StartReceive(shared, code, c), firstTick()});
}

tui::Cmd Model::updateSending(const tui::KeyMsg& key) {
  int count = 0;
  {
    std::lock_guard lock(shared->mu);
    // Read under the lock because the device list can change while keys are handled.
    count = static_cast<int>(shared->discoveredDevices.size());
  }
  const std::string& k = key.name;
  if (k == "down" || k == "j") {
    // deviceIndex runs from -1, the code row in viewSending, to count - 1; with no devices it
    // stays at -1.
    if (deviceIndex < count - 1) ++deviceIndex;
  } else if (k == "up" || k == "k") {
    if (deviceIndex >= 0) --deviceIndex;
  } else if (k == "enter") {
    // Enter on the code row does nothing; a device must be selected to send an invite.
    if (deviceIndex >= 0 && deviceIndex < count) {
      return backend_.SendInviteToDevice(shared, deviceIndex);
    }
  }
  return {};
}

tui::Cmd Model::onInvite(const inviteMsg& invite) {
  // Invites count only where the user could start a receive; the one on screen is answered
  // first, and copies of a declined one stay declined.
  if (screen != screenMenu && screen != screenReceiveInput) return {};
  // An invite without a code cannot start a receive.
  if (invite.code.empty()) return {};
  if (declinedInvite && sameInvite(*declinedInvite, invite)) return {};
  pendingInvite = invite;
  // A different invite ends the memory of the declined one.
  declinedInvite.reset();
  inviteReturn = screen;
  screen = screenInvite;
  const int serial = ++inviteSerial;
  return tui::Tick(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.inviteTimeout),
                   [serial] { return tui::Msg(inviteTimeoutMsg{serial}); });
}

tui::Cmd Model::updateInvite(const tui::KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "enter" && pendingInvite) {
    code = pendingInvite->code;
    // The alias is copied because pendingInvite is emptied on the next line.
    const std::string alias = pendingInvite->alias;
    pendingInvite.reset();
    ++inviteSerial;  // the pending timeout no longer applies
    return startReceiving(Sprintf("Invite from %s, connecting...", EscapeControl(alias)));
  }
  if (k == "esc" || k == "n" || k == "N") {
    // The declined invite is remembered so its copies are dropped for kDeclinedInviteMemory; the
    // new serial also voids its timeout.
    declinedInvite = pendingInvite;
    pendingInvite.reset();
    screen = inviteReturn;
    const int serial = ++inviteSerial;
    return tui::Tick(kDeclinedInviteMemory, [serial] { return tui::Msg(inviteForgetMsg{serial}); });
  }
  return {};
}

void deviceFound(std::vector<discoveredDev>& list, const std::string& alias,
                 const std::string& fingerprint, const std::string& localCode) {
  // Nothing is listed while localCode is non-empty.
  if (!localCode.empty()) return;
  for (const auto& known : list) {
    // Matched by fingerprint alone; a repeat announcement with a new alias keeps the first alias.
    if (known.fingerprint == fingerprint) return;
  }
  list.push_back({alias, fingerprint});
}

void deviceLost(std::vector<discoveredDev>& list, const std::string& fingerprint,
                const std::string& localCode) {
  if (!localCode.empty()) return;
  auto it = std::find_if(list.begin(), list.end(),
                         [&fingerprint](const discoveredDev& d) { return d.fingerprint == fingerprint; });
  // Only the first match is removed; deviceFound keeps fingerprints unique, so there is at most
  // one.
  if (it != list.end()) list.erase(it);
}

}  // namespace zl::ui
