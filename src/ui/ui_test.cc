// The screens as plain functions: keys and messages in, model out; the model in, frame out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tui/width.h"
#include "ui/model.h"

namespace zl::ui {
namespace {

// Records what Update asked for instead of doing it; commands it hands out are tagged.
class RecordingBackend : public Backend {
 public:
  // Every request in the order it was made, compared whole against the expected sequences.
  std::vector<std::string> calls;
  // What StartReceiverBroadcast reports back to the model.
  bool broadcastStarts = true;

  // The call is recorded when the command is made, not when it runs; these tests never run the
  // commands.
  tui::Cmd StartSend(SharedRef, std::string path, Ctx) override { return tagged("send " + path); }
  tui::Cmd StartReceive(SharedRef, std::string code, Ctx) override {
    return tagged("receive " + code);
  }
  tui::Cmd SendInviteToDevice(SharedRef, int index) override {
    return tagged("invite " + std::to_string(index));
  }
  bool StartReceiverBroadcast() override {
    calls.push_back("broadcast start");
    return broadcastStarts;
  }
  void StopReceiverBroadcast() override { calls.push_back("broadcast stop"); }
  // This uses the real file system, so EnteredPathsAndCodes creates a real file for its accepted
  // cases.
  bool PathExists(const std::string& path) override { return std::filesystem::exists(path); }

 private:
  // The returned command has a function, so it counts as a command in batch sizes and bool checks,
  // and running it would yield an empty Msg.
  tui::Cmd tagged(std::string what) {
    calls.push_back(what);
    return {[](std::stop_token) { return tui::Msg(); }};
  }
};

// With this rule "q" typed on an input screen becomes text, while "esc" or "enter" act as keys.
tui::KeyMsg key(const std::string& name) {
  // Printable keys carry their text, named keys do not.
  const bool printable = name.size() == 1;
  return {name, printable ? name : ""};
}

// Types `text` key by key.
void type(Model& m, const std::string& text) {
  // Each byte is sent as its own key, so this suits ASCII text only.
  for (char c : text) m.Update(key(std::string(1, c)));
}

// Each case gets a fresh backend and model, so no state carries over between cases. The ASCII
// profile keeps frames free of escape codes. The backend is declared first because the model keeps
// a reference to it.
struct Fixture {
  RecordingBackend backend;
  Model model{backend, ModelOptions{tui::ColorProfile::kAscii, "/home/user/inbox"}};
};

// These helpers read under the lock, as the views do for state that background tasks write.
std::string status(Model& m) {
  std::lock_guard lock(m.shared->mu);
  return m.shared->status;
}
std::string err(Model& m) {
  std::lock_guard lock(m.shared->mu);
  return m.shared->err;
}

TEST(Update, MenuKeysMoveTheHighlightAndSelect) {
  struct Case {
    std::vector<std::string> keys;
    Screen screen;
    int menuIndex;
  };
  // "down","j","j","down" moves 0, 1, 2 and stays at 2, the last of three items. "R", "r" and "2"
  // jump straight to Receive. "x", "tab" and "left" change nothing. ESC keeps the highlight where
  // the selection left it.
  const Case cases[] = {
      {{"k"}, screenMenu, 0},
      {{"up"}, screenMenu, 0},
      {{"down", "j", "j", "down"}, screenMenu, 2},
      {{"down", "up"}, screenMenu, 0},
      {{"R"}, screenReceiveInput, 1},
      {{"r"}, screenReceiveInput, 1},
      {{"2"}, screenReceiveInput, 1},
      {{"down", "s"}, screenSendInput, 0},
      {{"1"}, screenSendInput, 0},
      {{"down", "enter"}, screenReceiveInput, 1},
      {{" "}, screenSendInput, 0},
      {{"x", "tab", "left"}, screenMenu, 0},
      {{"s", "esc"}, screenMenu, 0},
      {{"r", "esc"}, screenMenu, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& k : c.keys) f.model.Update(key(k));
    EXPECT_EQ(f.model.screen, c.screen) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(f.model.menuIndex, c.menuIndex) << ::testing::PrintToString(c.keys);
  }
}

TEST(Update, QuitKeysQuitOnlyWhereTheyAreNotText) {
  struct Case {
    std::vector<std::string> before;
    std::string key;
    bool quits;
  };
  // "down","down","enter" selects the third item, Exit, so it quits. On the input screens q and Q
  // are text, ESC goes back instead of quitting, and ctrl+c quits everywhere.
  const Case cases[] = {
      {{}, "q", true},      {{}, "Q", true},       {{"down", "down"}, "enter", true},
      {{"s"}, "q", false},  {{"r"}, "Q", false},   {{"s"}, "ctrl+c", true},
      {{}, "ctrl+c", true}, {{"r"}, "esc", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& k : c.before) f.model.Update(key(k));
    auto cmd = f.model.Update(key(c.key));
    EXPECT_EQ(cmd.quit, c.quits) << ::testing::PrintToString(c.before) << " then " << c.key;
  }
  // This confirms that the "q" which did not quit went into the input instead.
  Fixture typed;
  typed.model.Update(key("s"));
  type(typed.model, "q");
  EXPECT_EQ(typed.model.textInput.Value(), "q");
}

TEST(Update, EnteredPathsAndCodes) {
  // The space in the directory name checks that a path with spaces survives the trimming and
  // unquoting.
  const auto dir = std::filesystem::temp_directory_path() / "zl ui test dir";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a file.txt") << "x";
  const std::string existing = (dir / "a file.txt").string();
  struct Case {
    std::string menuKey;
    std::string typed;
    Screen screen;
    std::string status, err, call;
  };
  // Surrounding spaces and one pair of double or single quotes are removed. Input of only spaces
  // stays on its screen and starts nothing. Codes are trimmed too, and five or seven characters
  // give the error.
  const Case cases[] = {
      {"s", "  \"" + existing + "\"  ", screenSending, "Scanning files...", "", "send " + existing},
      {"s", "'" + existing + "'", screenSending, "Scanning files...", "", "send " + existing},
      {"s", "/no/such/path", screenError, "", "Path does not exist", ""},
      {"s", "   ", screenSendInput, "", "", ""},
      {"r", "abcdef", screenReceiving, "Connecting...", "", "receive abcdef"},
      {"r", " 123456 ", screenReceiving, "Connecting...", "", "receive 123456"},
      {"r", "12345", screenError, "", "Code must be 6 digits", ""},
      {"r", "1234567", screenError, "", "Code must be 6 digits", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.model.Update(key(c.menuKey));
    // The paste delivers the whole string at once, quotes and spaces included.
    f.model.Update(tui::PasteMsg{c.typed});
    auto cmd = f.model.Update(key("enter"));
    EXPECT_EQ(f.model.screen, c.screen) << c.typed;
    EXPECT_EQ(status(f.model), c.status) << c.typed;
    EXPECT_EQ(err(f.model), c.err) << c.typed;
    if (!c.call.empty()) {
      // The transfer and its first tick go out together; the announcement stops first.
      EXPECT_EQ(cmd.batch.size(), 2u) << c.typed;
      ASSERT_GE(f.backend.calls.size(), 2u);
      // The stop is the second-to-last call, directly before the transfer itself.
      EXPECT_EQ(f.backend.calls[f.backend.calls.size() - 2], "broadcast stop");
      EXPECT_EQ(f.backend.calls.back(), c.call);
      EXPECT_TRUE(f.model.ctx != nullptr);
    } else {
      EXPECT_TRUE(f.backend.calls.empty()) << c.typed;
    }
  }
  std::filesystem::remove_all(dir);
}

// A tick of the current generation returns a command that schedules the next tick while the
// transfer runs. A tick of an earlier generation returns nothing, and so does any tick once
// shared->done is set.
TEST(Update, TicksFollowTheTransferUntilItIsDone) {
  Fixture f;
  f.model.Update(key("r"));
  type(f.model, "654321");
  f.model.Update(key("enter"));
  // This tick is taken before done is set and reused after, so the same generation is checked in
  // both states.
  const tickMsg tick{f.model.tickGen};
  EXPECT_TRUE(static_cast<bool>(f.model.Update(tick))) << "a running transfer keeps ticking";
  EXPECT_FALSE(static_cast<bool>(f.model.Update(tickMsg{f.model.tickGen - 1})))
      << "a tick of an earlier chain is dropped";
  {
    std::lock_guard lock(f.model.shared->mu);
    f.model.shared->done = true;
  }
  // Done without err leads to the done screen; done with err leads to the error screen, as the
  // failed fixture shows.
  EXPECT_FALSE(static_cast<bool>(f.model.Update(tick)));
  EXPECT_EQ(f.model.screen, screenDone);

  Fixture failed;
  failed.model.Update(key("r"));
  type(failed.model, "654321");
  failed.model.Update(key("enter"));
  {
    std::lock_guard lock(failed.model.shared->mu);
    failed.model.shared->done = true;
    failed.model.shared->err = "Transfer interrupted: peer disconnected";
  }
  failed.model.Update(tickMsg{failed.model.tickGen});
  EXPECT_EQ(failed.model.screen, screenError);

  // On the menu no transfer runs, so even a tick of the current generation ends the chain.
  Fixture idle;
  EXPECT_FALSE(static_cast<bool>(idle.model.Update(tickMsg{idle.model.tickGen})))
      << "no ticks on the menu";
}

TEST(Update, ResultsOfTheTransferAndTheWayBack) {
  Fixture f;
  f.model.Update(key("r"));
  type(f.model, "654321");
  f.model.Update(key("enter"));
  // An unsuccessful doneMsg leaves the receiving screen as it is; only doneMsg{true} moves on.
  f.model.Update(doneMsg{false});
  EXPECT_EQ(f.model.screen, screenReceiving);
  f.model.Update(doneMsg{true});
  EXPECT_EQ(f.model.screen, screenDone);
  // Cleared so that only the calls made by leaving the done screen are compared.
  f.backend.calls.clear();
  auto oldShared = f.model.shared;
  f.model.Update(key("enter"));
  EXPECT_EQ(f.model.screen, screenMenu);
  EXPECT_NE(f.model.shared, oldShared) << "a fresh state after the done screen";
  EXPECT_EQ(status(f.model), "");
  // Leaving the done screen starts the announcement again, and makes no other call.
  EXPECT_EQ(f.backend.calls, std::vector<std::string>{"broadcast start"});

  f.model.Update(key("r"));
  type(f.model, "654321");
  f.model.Update(key("enter"));
  // errorMsg puts its text into shared->err and shows the error screen.
  f.model.Update(errorMsg{"Cancelled"});
  EXPECT_EQ(f.model.screen, screenError);
  EXPECT_EQ(err(f.model), "Cancelled");
  f.model.Update(key("down"));
  EXPECT_EQ(f.model.screen, screenError) << "other keys do nothing on the error screen";
  f.model.Update(key("esc"));
  EXPECT_EQ(f.model.screen, screenMenu);
  // The error text is gone once back on the menu.
  EXPECT_EQ(err(f.model), "");
}

// ctrl+c during a transfer returns a quit command, cancels the transfer's context and stops the
// announcement, in that single Update.
TEST(Update, CtrlCCancelsTheTransferAndStopsTheAnnouncement) {
  Fixture f;
  f.model.Update(key("r"));
  type(f.model, "654321");
  f.model.Update(key("enter"));
  Ctx transfer = f.model.ctx;
  f.backend.calls.clear();
  auto cmd = f.model.Update(key("ctrl+c"));
  EXPECT_TRUE(cmd.quit);
  // done() reports the cancel made on ctrl+c.
  EXPECT_TRUE(transfer->done());
  EXPECT_EQ(f.backend.calls, std::vector<std::string>{"broadcast stop"});
}

TEST(Update, SendingScreenWalksTheInviteList) {
  struct Case {
    int devices;
    std::vector<std::string> keys;
    int deviceIndex;
    std::string call;
  };
  // deviceIndex -1 means no device is highlighted. "down" clamps at the last device and "up"
  // clamps at -1: 0, 1, 0, -1, -1. Enter invites only when a device is highlighted, and with no
  // devices "down" stays at -1.
  const Case cases[] = {
      {2, {"down"}, 0, ""},
      {2, {"down", "j", "down", "down"}, 1, ""},
      {2, {"down", "down", "up", "k", "up"}, -1, ""},
      {2, {"enter"}, -1, ""},
      {2, {"down", "down", "enter"}, 1, "invite 1"},
      {0, {"down", "enter"}, -1, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The screen is set directly, so no transfer or tick is involved. Devices are pushed without
    // the lock because no other thread exists here.
    f.model.screen = screenSending;
    for (int i = 0; i < c.devices; ++i) {
      f.model.shared->discoveredDevices.push_back(
          {"host" + std::to_string(i), "FP" + std::to_string(i)});
    }
    for (const auto& k : c.keys) f.model.Update(key(k));
    EXPECT_EQ(f.model.deviceIndex, c.deviceIndex) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(f.backend.calls.empty() ? "" : f.backend.calls.back(), c.call);
  }
}

TEST(Update, InviteTargetsAreReceiversListedOnceInOrder) {
  struct Event {
    bool found;
    std::string alias, fingerprint, code;
  };
  // Trace: desk and laptop are added, the sender with a code is skipped, the repeated desk is
  // ignored, and tv is added. Losing F2 drops laptop, and the unknown F7 does nothing. The
  // re-found laptop goes to the end. Loss reports that carry a code leave the list as it is, so
  // desk stays.
  const std::vector<Event> events = {
      {true, "desk", "F1", ""},      {true, "sender", "F9", "123456"}, {true, "laptop", "F2", ""},
      {true, "desk", "F1", ""},      {true, "tv", "F3", ""},           {false, "", "F9", "123456"},
      {false, "", "F2", ""},         {false, "", "F7", ""},            {true, "laptop", "F2", ""},
      {false, "", "F1", "654321"},
  };
  std::vector<discoveredDev> list;
  for (const auto& e : events) {
    if (e.found) {
      deviceFound(list, e.alias, e.fingerprint, e.code);
    } else {
      deviceLost(list, e.fingerprint, e.code);
    }
  }
  EXPECT_EQ(list, (std::vector<discoveredDev>{{"desk", "F1"}, {"tv", "F3"}, {"laptop", "F2"}}));
}

TEST(Update, InvitesAskBeforeAnythingIsReceived) {
  // A fingerprint of 16 characters, of which the consent screen shows the first 8.
  const inviteMsg invite{"123456", "tcp://10.77.1.2:23000", "laptop", "ABCDEFGHIJKLMNOP"};
  const inviteMsg other{"654321", "tcp://10.77.1.9:23000", "desk", "ZYXWVUTSRQ"};

  // Accept: the receive starts with the invite's code and the announcement stops.
  Fixture f;
  // The returned command is the prompt's timeout.
  auto timeout = f.model.Update(invite);
  EXPECT_EQ(f.model.screen, screenInvite);
  EXPECT_TRUE(static_cast<bool>(timeout)) << "the prompt times out";
  EXPECT_TRUE(f.backend.calls.empty()) << "nothing starts before the user answers";
  // The pending invite stays the first one; neither the copy nor the other device's invite
  // replaces it.
  f.model.Update(invite);  // a repeated copy
  f.model.Update(other);   // another device waits its turn
  EXPECT_EQ(f.model.pendingInvite->code, "123456");
  auto cmd = f.model.Update(key("enter"));
  EXPECT_EQ(f.model.screen, screenReceiving);
  EXPECT_EQ(f.model.code, "123456");
  EXPECT_EQ(status(f.model), "Invite from laptop, connecting...");
  // Accepting stops the announcement, then starts the receive with the invite's code. The transfer
  // and its first tick go out as a batch of two.
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"broadcast stop", "receive 123456"}));
  EXPECT_EQ(cmd.batch.size(), 2u);
  // The receiving screen ignores invites, so the copy changes nothing.
  f.model.Update(invite);  // copies after the start are ignored
  EXPECT_EQ(f.model.screen, screenReceiving);

  // Decline with ESC or "n", or let it time out: back where the user was, nothing started, and
  // the copies still on their way do not ask again.
  for (const std::string answer : {"esc", "n", "timeout"}) {
    // The user was on the receive input with "12" typed; declining must return there with the text
    // kept.
    Fixture d;
    d.model.Update(key("r"));
    type(d.model, "12");
    d.backend.calls.clear();
    d.model.Update(invite);
    if (answer == "timeout") {
      // inviteSerial is the serial of the pending invite, so one less is a stale timeout from an
      // earlier prompt and is ignored.
      d.model.Update(inviteTimeoutMsg{d.model.inviteSerial - 1});  // a stale timeout
      EXPECT_EQ(d.model.screen, screenInvite);
      d.model.Update(inviteTimeoutMsg{d.model.inviteSerial});
    } else {
      d.model.Update(key(answer));
    }
    EXPECT_EQ(d.model.screen, screenReceiveInput) << answer;
    EXPECT_EQ(d.model.textInput.Value(), "12") << answer;
    // The declined invite's copy is ignored, but a different device still gets the prompt, and
    // nothing reaches the backend.
    d.model.Update(invite);
    EXPECT_EQ(d.model.screen, screenReceiveInput) << answer << ": a copy of the declined invite";
    d.model.Update(other);
    EXPECT_EQ(d.model.screen, screenInvite) << answer << ": another device may ask";
    EXPECT_TRUE(d.backend.calls.empty()) << answer;
  }

  // Screens that ignore invites.
  for (Screen s : {screenSendInput, screenSending, screenReceiving, screenDone, screenError}) {
    // Only the menu and the receive input take invites; each screen here keeps its state.
    Fixture i;
    i.model.screen = s;
    i.model.Update(invite);
    EXPECT_EQ(i.model.screen, s);
  }
}

// The frame of a model, with colours off, as lines.
std::string frame(const Model& m) { return m.View(); }

// The highlighted item carries "▸". The waiting line appears only while receiverDiscovery is true,
// which is set directly here rather than through the backend.
TEST(View, MenuAndInputScreens) {
  Fixture f;
  EXPECT_EQ(frame(f.model),
            "\n  📁 ZephLark\n\n"
            "  ▸ 📤  Send\n"
            "    📥  Receive\n"
            "    🚪  Exit\n"
            "\n  [↑↓] Navigate  [Enter] Select  [S/R] Quick"
            "\n\n  [Ctrl+C] Quit\n");
  f.model.Update(key("r"));
  f.model.receiverDiscovery = true;
  const std::string receive = frame(f.model);
  EXPECT_NE(receive.find("  📥 Receive Files\n\n  Code: > "), std::string::npos);
  EXPECT_NE(receive.find("6-digit code..."), std::string::npos);
  EXPECT_NE(receive.find("\n\n  📡 Waiting for sender to discover this device...\n\n"
                         "  Save to: /home/user/inbox\n\n  [Enter] Connect  [ESC] Back\n\n"),
            std::string::npos)
      << receive;
  f.model.receiverDiscovery = false;
  EXPECT_EQ(frame(f.model).find("Waiting for sender"), std::string::npos);
}

TEST(View, SendingScreenWithCodeDevicesLogsAndProgress) {
  Fixture f;
  f.model.screen = screenSending;
  // The second device is highlighted. A device without an alias shows the first 8 characters of
  // its fingerprint: "ABCDEFGHIJ" becomes "ABCDEFGH".
  f.model.deviceIndex = 1;
  {
    auto& s = *f.model.shared;
    s.code = "482913";
    s.status = "Transferring...";
    s.peerHost = "desk";
    s.connMode = "LAN";
    s.discoveredDevices = {{"laptop", "AAAAAAAAAA"}, {"", "ABCDEFGHIJ"}, {"", "ABCDE"}};
    s.logs = {"  [传输] 开始传输 3 个文件..."};
    s.progressPct = 0.125;
    s.totalSent = 1536;
    s.totalSize = 12288;
    // A name of 50 code points is shortened to "..." and its last 42, as shortenRunes does with 45
    // and 42.
    s.currentFile = std::string(50, 'x');
    s.fileProgress = 512;
    s.fileSize = 2048;
  }
  // The expected frame builds the bar at the same fraction, 0.125, so the layout is checked
  // without fixing the bar's drawing.
  const std::string bar = f.model.progress.ViewAs(0.125);
  EXPECT_EQ(frame(f.model),
            "\n  📁 ZephLark\n\n"
            "  📤 Sending\n\n"
            "    Code: "
            "  482913  "
            "\n"
            "    laptop\n"
            "  ▸ ABCDEFGH\n"
            "    \n"
            "  [↑↓] Select  [Enter] Send invite\n"
            "\n"
            "  📱 Peer: desk (LAN)\n\n"
            "  Transferring...\n"
            "\n    [传输] 开始传输 3 个文件...\n"
            "\n  " +
                bar +
                "\n"
                "  Total: 1.50 KB / 12.00 KB\n"
                "\n  📄 ..." +
                std::string(42, 'x') +
                "\n"
                "    512 B / 2.00 KB\n"
                "\n\n  [Ctrl+C] Quit\n");
  // The bar is 50 cells wide, its percentage included.
  EXPECT_NE(bar.find(" 12.5000%"), std::string::npos);
  EXPECT_EQ(tui::StringWidth(bar), 50);

  // Without a code, the device list and the peer line are left out, and only the status remains.
  Fixture noCode;
  noCode.model.screen = screenSending;
  noCode.model.shared->status = "Scanning files...";
  EXPECT_EQ(frame(noCode.model),
            "\n  📁 ZephLark\n\n  📤 Sending\n\n\n  Scanning files...\n\n\n  [Ctrl+C] Quit\n");
}

TEST(View, DoneAndErrorScreens) {
  const TimePoint start{};
  Fixture f;
  f.model.screen = screenDone;
  {
    auto& s = *f.model.shared;
    s.isSending = false;
    s.totalFiles = 3;
    // 3 MiB in 2 s shows as 3.00 MB and 1.50 MB/s; the mode "LAN-relay" is shown as "Relay
    // server".
    s.totalSize = 3 * 1048576;
    s.transferStart = start;
    s.transferEnd = start + std::chrono::seconds(2);
    s.connMode = "LAN-relay";
    s.peerHost = "laptop";
  }
  EXPECT_EQ(frame(f.model),
            "\n  📁 ZephLark\n\n"
            "  ✅ Receive complete\n\n"
            "  📄 Files                                       3 files\n"
            "  📦 Size                                        3.00 MB\n"
            "  ⏱  Duration                                         2s\n"
            "  ⚡ Avg speed                                 1.50 MB/s\n"
            "  🔗 Connection                             Relay server\n"
            "  📱 Sender                                       laptop\n"
            "  📂 Saved to                           /home/user/inbox\n"
            "\n  [Enter] New transfer  [Q] Quit"
            "\n\n  [Ctrl+C] Quit\n");

  // With no start or end time, the duration is "< 1s", the speed is 0 B/s and the missing peer is
  // shown as "—". A send has no "Saved to" row.
  Fixture never;  // progress never reported
  never.model.screen = screenDone;
  never.model.shared->isSending = true;
  const std::string sent = frame(never.model);
  EXPECT_NE(sent.find("  ✅ Send complete"), std::string::npos);
  EXPECT_NE(sent.find("< 1s\n"), std::string::npos);
  EXPECT_NE(sent.find(" 0 B/s\n"), std::string::npos);
  EXPECT_NE(sent.find("—\n"), std::string::npos);
  EXPECT_EQ(sent.find("Saved to"), std::string::npos);

  Fixture e;
  e.model.screen = screenError;
  e.model.shared->err = "Code must be 6 digits";
  EXPECT_EQ(frame(e.model),
            "\n  📁 ZephLark\n\n  ❌ Error\n\n  Code must be 6 digits\n\n  [Enter/ESC] Back\n\n  "
            "[Ctrl+C] Quit\n");
}

TEST(View, StylesInColourTerminals) {
  RecordingBackend backend;
  Model m256(backend, ModelOptions{tui::ColorProfile::kAnsi256, "/"});
  // The 256-colour profile emits SGR codes of the form 38;5;N for the foreground and 48;5;N for
  // the background; the code style adds two spaces on each side.
  EXPECT_EQ(m256.styles().title.Render("x"), "\x1b[1;38;5;39mx\x1b[0m");
  EXPECT_EQ(m256.styles().code.Render("123456"), "\x1b[1;38;5;212;48;5;236m  123456  \x1b[0m");
  Model mTrue(backend, ModelOptions{tui::ColorProfile::kTrueColor, "/"});
  EXPECT_NE(mTrue.View().find("\x1b["), std::string::npos);
}

TEST(Format, DurationsRowsAndShortening) {
  using std::chrono::milliseconds;
  // 59900 ms gives "59s", so seconds are cut, not rounded. 3725 s is 1 h, 2 m and 5 s, and zero
  // falls under "< 1s".
  const std::pair<Duration, std::string> durations[] = {
      {milliseconds(500), "< 1s"},
      {milliseconds(59900), "59s"},
      {std::chrono::seconds(61), "1m1s"},
      {std::chrono::seconds(3600), "1h0m0s"},
      {std::chrono::seconds(3725), "1h2m5s"},
      {Duration::zero(), "< 1s"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(formatDuration(d), want);

  // "ab" plus 6 spaces plus "cd" fills 10 cells. The emoji takes two cells, so "  📄 Files" is 10
  // cells, plus 3 spaces and 7 makes 20. A row already too wide still gets one space. "中文" takes 4
  // cells.
  EXPECT_EQ(summaryRow("ab", "cd", 10), "ab      cd");
  EXPECT_EQ(summaryRow("  📄 Files", "3 files", 20), "  📄 Files   3 files");
  EXPECT_EQ(summaryRow(std::string(50, 'a'), "123456", 56), std::string(50, 'a') + " 123456");
  EXPECT_EQ(summaryRow("中文", "x", 6), "中文 x");

  // Exactly 45 code points stay whole; 46 CJK characters (138 bytes) are cut to "..." and their
  // last 42.
  EXPECT_EQ(shortenRunes("short", 45, 42), "short");
  EXPECT_EQ(shortenRunes(std::string(45, 'a'), 45, 42), std::string(45, 'a'));
  std::string cjk;
  for (int i = 0; i < 46; ++i) cjk += "文";
  std::string tail;
  for (int i = 0; i < 42; ++i) tail += "文";
  EXPECT_EQ(shortenRunes(cjk, 45, 42), "..." + tail) << "counts code points, not bytes";
}

}  // namespace
}  // namespace zl::ui
