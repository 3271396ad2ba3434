// The full-screen UI in a real terminal: tmux panes inside network namespaces, driven by keys
// and read back from the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/tree.h"
#include "tests/support/netlab.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zl::testing {
namespace {

const std::string kZephlark = ZL_BIN_DIR "/zephlark";

bool tmuxAvailable() { return RunProgram({"tmux", "-V"}).status == 0; }

// One tmux server with one pane running zephlark inside a lab host. After zephlark ends the pane
// shows its exit status and the terminal settings it left behind.
class Terminal {
 public:
  Terminal(const NetLab& lab, const std::string& host, const fs::path& home, const fs::path& cwd,
           const fs::path& socket)
      : lab_(lab), host_(host), socket_(socket.string()) {
    const std::string script = "stty -a >" + ShellQuote(socket_ + ".before") + "; " + ShellQuote(kZephlark) +
                               "; echo EXIT=$?; stty -a >" + ShellQuote(socket_ + ".after") +
                               "; echo SAVED; sleep 600";
    const std::string cmd = "cd " + ShellQuote(cwd.string()) + " && env HOME=" + ShellQuote(home.string()) +
                            " tmux -S " + ShellQuote(socket_) +
                            " -f /dev/null new-session -d -x 100 -y 45 sh -c " + ShellQuote(script);
    started_ = lab_.Exec(host_, cmd) == 0;
  }
  ~Terminal() { lab_.Exec(host_, "tmux -S " + ShellQuote(socket_) + " kill-server 2>/dev/null"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return started_; }

  std::string Screen() const {
    std::string out;
    lab_.Exec(host_, "tmux -S " + ShellQuote(socket_) + " capture-pane -p -t 0", &out);
    return out;
  }
  // Named keys ("Enter", "Escape", "C-c", "Down") or literal text.
  void Key(const std::string& name) const {
    lab_.Exec(host_, "tmux -S " + ShellQuote(socket_) + " send-keys -t 0 " + ShellQuote(name));
  }
  void Type(const std::string& text) const {
    lab_.Exec(host_, "tmux -S " + ShellQuote(socket_) + " send-keys -t 0 -l " + ShellQuote(text));
  }
  // Waits until the screen shows `text`; returns the screen then (empty on timeout).
  std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::string s = Screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  // The terminal settings (`stty -a`) before zephlark started and after it ended.
  std::string Settings(const std::string& when) const {
    std::string out;
    lab_.Exec(host_, "cat " + ShellQuote(socket_ + "." + when), &out);
    return out;
  }

 private:
  const NetLab& lab_;
  std::string host_;
  std::string socket_;
  bool started_ = false;
};

class FullScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
    if (!tmuxAvailable()) GTEST_SKIP() << "needs tmux";
    lab_ = std::make_unique<NetLab>();
    lab_->Segment("a");
    lab_->Host("s", {{"a", "10.77.1.2/24"}});
    lab_->Host("r", {{"a", "10.77.1.3/24"}});
    fs::create_directories(tmp_ / "out");
  }

  std::unique_ptr<Terminal> open(const std::string& host, const fs::path& cwd) {
    fs::path home = tmp_ / ("home-" + host);
    fs::create_directories(home);
    auto t = std::make_unique<Terminal>(*lab_, host, home, cwd, tmp_ / ("tmux-" + host));
    EXPECT_TRUE(t->started());
    EXPECT_FALSE(t->WaitFor("Exit").empty()) << t->Screen();
    return t;
  }

  // Chooses Send, types `path`, and returns the pairing code from the screen.
  static std::string startSend(Terminal& t, const fs::path& path) {
    t.Key("s");
    EXPECT_FALSE(t.WaitFor("Path:").empty()) << t.Screen();
    t.Type(path.string());
    t.Key("Enter");
    std::string screen = t.WaitFor("Waiting for receiver...");
    std::smatch m;
    if (!std::regex_search(screen, m, std::regex("Code:\\s+([0-9]{6})"))) return "";
    return m[1];
  }

  static void startReceive(Terminal& t, const std::string& code) {
    t.Key("r");
    EXPECT_FALSE(t.WaitFor("Code:").empty()) << t.Screen();
    t.Type(code);
    t.Key("Enter");
  }

  // Waits for the pane's exit line and expects the terminal settings the program left to equal
  // those before it started.
  static void expectRestored(Terminal& t, const std::string& exitLine) {
    ASSERT_FALSE(t.WaitFor(exitLine, 15s).empty()) << t.Screen();
    ASSERT_FALSE(t.WaitFor("SAVED", 5s).empty()) << t.Screen();
    const std::string before = t.Settings("before");
    EXPECT_NE(before.find("icanon"), std::string::npos) << before;
    EXPECT_EQ(t.Settings("after"), before) << "terminal settings after the program differ";
  }

  std::unique_ptr<NetLab> lab_;
  TempDir tmp_;
};

TEST_F(FullScreen, SendsAndReceivesByCodeBetweenTwoTerminals) {
  makeMixedTree(tmp_ / "src" / "photos");
  auto a = open("s", tmp_.path());
  auto b = open("r", tmp_ / "out");

  // A short code shows the error screen; Esc leads back to the menu.
  startReceive(*b, "12345");
  ASSERT_FALSE(b->WaitFor("Code must be 6 digits").empty()) << b->Screen();
  b->Key("Escape");
  ASSERT_FALSE(b->WaitFor("Exit").empty()) << b->Screen();

  const std::string code = startSend(*a, tmp_ / "src" / "photos");
  ASSERT_EQ(code.size(), 6u) << a->Screen();
  startReceive(*b, code);

  std::string done = b->WaitFor("Receive complete", 60s);
  ASSERT_FALSE(done.empty()) << b->Screen();
  for (const char* row :
       {"Files", "Size", "Duration", "Avg speed", "LAN direct", "Sender", "Saved to"}) {
    EXPECT_NE(done.find(row), std::string::npos) << row << "\n" << done;
  }
  std::string sent = a->WaitFor("Send complete", 30s);
  ASSERT_FALSE(sent.empty()) << a->Screen();
  EXPECT_NE(sent.find("Receiver"), std::string::npos) << sent;
  std::cout << "sender's done screen:\n" << sent << "\nreceiver's done screen:\n" << done;
  EXPECT_EQ(diffTrees(tmp_ / "src" / "photos", tmp_ / "out" / "photos"), "");

  // Back to the menu with Enter, then quit with q: status 0 and the terminal as it was.
  a->Key("Enter");
  EXPECT_FALSE(a->WaitFor("Receive").empty());
  a->Key("q");
  expectRestored(*a, "EXIT=0");
  b->Key("q");
  expectRestored(*b, "EXIT=0");
}

TEST_F(FullScreen, CtrlCDuringATransferEndsAtOnceAndKeepsThePartialFile) {
  // A slow link keeps the transfer running while the key arrives.
  lab_->Exec("s", "tc qdisc add dev eth0 root tbf rate 40mbit burst 64kb latency 50ms");
  writeFile(tmp_ / "src" / "big.bin", 64 << 20);
  auto a = open("s", tmp_.path());
  auto b = open("r", tmp_ / "out");

  const std::string code = startSend(*a, tmp_ / "src" / "big.bin");
  ASSERT_EQ(code.size(), 6u) << a->Screen();
  startReceive(*b, code);
  ASSERT_FALSE(b->WaitFor("Total:", 30s).empty()) << b->Screen();
  std::this_thread::sleep_for(1s);

  const auto pressed = std::chrono::steady_clock::now();
  b->Key("C-c");
  expectRestored(*b, "EXIT=");
  const auto took = std::chrono::steady_clock::now() - pressed;
  std::cout << "ctrl+c to exit: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_NE(b->Screen().find("EXIT=0"), std::string::npos) << b->Screen();
  EXPECT_TRUE(fs::exists(tmp_ / "out" / "big.bin.partial"));
  EXPECT_FALSE(fs::exists(tmp_ / "out" / "big.bin"));
}

// The sender lists the receiving machine under its code; the receiving user is asked and
// accepts with one key. Then once more, declined: nothing is written and the sender keeps waiting.
TEST_F(FullScreen, InviteFromTheSendingScreenAskedAndAcceptedOrDeclined) {
  makeMixedTree(tmp_ / "src" / "photos");
  auto a = open("s", tmp_.path());
  auto b = open("r", tmp_ / "out");

  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    const std::string code = startSend(*a, tmp_ / "src" / "photos");
    ASSERT_EQ(code.size(), 6u) << a->Screen();
    ASSERT_FALSE(a->WaitFor("[Enter] Send invite", 20s).empty()) << a->Screen();
    a->Key("Down");
    ASSERT_FALSE(a->WaitFor("  ▸ ").empty());
    const auto pressed = std::chrono::steady_clock::now();
    a->Key("Enter");
    std::string consent = b->WaitFor("[Enter] Accept  [ESC] Decline", 20s);
    ASSERT_FALSE(consent.empty()) << b->Screen() << "\n" << a->Screen();
    std::cout << "invite on screen after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - pressed)
                     .count()
              << " ms\n";
    EXPECT_NE(consent.find(code), std::string::npos) << consent;
    EXPECT_NE(consent.find((tmp_ / "out").string()), std::string::npos) << consent;
    EXPECT_NE(a->WaitFor("Invite sent to").find("Invite sent to"), std::string::npos);

    if (accept) {
      b->Key("Enter");
      ASSERT_FALSE(b->WaitFor("Receive complete", 60s).empty()) << b->Screen();
      ASSERT_FALSE(a->WaitFor("Send complete", 30s).empty()) << a->Screen();
      EXPECT_EQ(diffTrees(tmp_ / "src" / "photos", tmp_ / "out" / "photos"), "");
      fs::remove_all(tmp_ / "out" / "photos");
      a->Key("Enter");
      b->Key("Enter");
      ASSERT_FALSE(b->WaitFor("Exit").empty()) << b->Screen();
      ASSERT_FALSE(a->WaitFor("Exit").empty()) << a->Screen();
    } else {
      b->Key("Escape");
      ASSERT_FALSE(b->WaitFor("Exit").empty()) << b->Screen();
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(b->Screen().find("Decline"), std::string::npos) << "the copies of the invite do not ask again";
      EXPECT_TRUE(fs::is_empty(tmp_ / "out"));
      const std::string waiting = a->Screen();
      EXPECT_NE(waiting.find("Waiting for receiver..."), std::string::npos) << waiting;
      EXPECT_NE(waiting.find(code), std::string::npos) << waiting;
    }
  }
}

}  // namespace
}  // namespace zl::testing
