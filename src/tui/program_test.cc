/*
 * Drives Program end to end through a pseudo-terminal. PtyRun opens a pty, runs Program on its
 * slave side in a jthread, and lets the test type keys into the master and collect what gets
 * drawn. EchoModel turns every message into a log line and draws the last few, so a test can wait
 * for a given line to appear in the output before acting. Each test first waits for "size:80x24",
 * the size message sent at start. It then types keys, sends a signal or closes the master, and
 * calls Wait so that Run has returned before anything is checked.
 */
#include "tui/program.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/fd.h"

namespace zl::tui {
namespace {

using namespace std::chrono_literals;

// Logs what it receives and shows the last lines of the log.
class EchoModel : public Model {
 public:
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    // Ctrl+C reaches Update as the key "ctrl+c" rather than as SIGINT; the "ctrl+c" case below
    // expects signal 0, so the quit comes from here.
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
      log.push_back("key:" + k->name);
      if (k->name == "q" || k->name == "ctrl+c") return Quit();
      if (k->name == "t") return Tick(1ms, [] { return Msg(std::string("ticked")); });
      // The exception leaves Update; the exception test expects Run to fail with "update: boom"
      // and the terminal restored.
      if (k->name == "x") throw std::runtime_error("boom");
    } else if (const auto* p = std::any_cast<PasteMsg>(&msg)) {
      log.push_back("paste:" + p->text);
    } else if (const auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      log.push_back("size:" + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (const auto* s = std::any_cast<std::string>(&msg)) {
      log.push_back("msg:" + *s);
    }
    return {};
  }
  std::string View() const override {
    std::string out = "log\n";
    // Draws at most the last five entries: with seven logged, i starts at 2.
    for (std::size_t i = log.size() > 5 ? log.size() - 5 : 0; i < log.size(); ++i) {
      out += log[i] + "\n";
    }
    return out;
  }
  std::vector<std::string> log;  // read by the test only after Run returned
};

// Compares the four flag words and the control characters only; any other termios fields are
// ignored.
bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal with a program running on its slave side in a thread of this process.
class PtyRun {
 public:
  // `blockSignals`: the thread that calls Run has SIGTERM, SIGHUP, SIGINT and SIGWINCH blocked.
  explicit PtyRun(bool blockSignals = false) {
    int m = -1, s = -1;
    // 24 rows by 80 columns, so the first size message logs "size:80x24".
    winsize ws{24, 80, 0, 0};
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    master_.reset(m);
    slave_.reset(s);
    ::tcgetattr(s, &before);
    // The slave is both the key source and the drawing target.
    program_ = std::make_unique<Program>(model, ProgramOptions{s, s, true, 60});
    runner_ = std::jthread([this, blockSignals] {
      if (blockSignals) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGWINCH}) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      // end is written on the runner thread and read only after Wait has joined it.
      end = program_->Run();
      done_ = true;
    });
  }
  ~PtyRun() {
    if (runner_.joinable()) {
      // Reached when a test stopped without calling Wait: the loop is ended and joined before
      // program_ and the fds are destroyed.
      program_->Quit();
      Wait();
    }
  }

  Program& program() { return *program_; }
  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }
  void CloseMaster() { master_.reset(); }
  // A signal to the thread that runs the program.
  void SignalLoopThread(int sig) { ::pthread_kill(runner_.native_handle(), sig); }

  // Reads the terminal's output until `needle` shows up after `from` (5 s at most).
  bool WaitFor(std::string_view needle, std::size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + 5s;
    // The search starts at `from`, so text drawn before a saved mark does not count.
    while (output.find(needle, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump(50);
    }
    return true;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Waits for Run to return, reading the terminal meanwhile so it never blocks on output.
  void Wait() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!done_ && std::chrono::steady_clock::now() < until) pump(20);
    ASSERT_TRUE(done_) << "Run did not return";
    runner_.join();
    // Drains what is left, so the closing restore sequences are in output.
    pump(0);
  }

  EchoModel model;
  termios before{};
  std::string output;
  Result<RunEnd> end;

 private:
  void pump(int timeoutMs) {
    // After CloseMaster there is nothing to read; the sleep keeps the callers' timeouts
    // meaningful.
    if (!master_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return;
    }
    pollfd p{master_.get(), POLLIN, 0};
    // After the first read the timeout drops to 0, so the loop only drains bytes that are already
    // waiting.
    while (::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      auto n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return;
      output.append(buf, static_cast<std::size_t>(n));
      timeoutMs = 0;
    }
  }

  UniqueFd master_, slave_;
  std::unique_ptr<Program> program_;
  std::atomic<bool> done_{false};
  std::jthread runner_;
};

TEST(Program, RestoresTheTerminalOnEveryWayOut) {
  struct Case {
    std::string_view name;
    std::string_view keys;  // typed, or empty to send `signal`
    int signal;
  };
  const Case cases[] = {
      {"quit key", "q", 0},
      {"ctrl+c", "\x03", 0},
      {"SIGTERM", "", SIGTERM},
      {"SIGHUP", "", SIGHUP},
      // Sent by kill, it used to end the process at once with the terminal left raw.
      {"SIGINT left the terminal raw", "", SIGINT},
  };
  for (const auto& c : cases) {
    // A fresh pty and Program for each case, so every case starts from cooked mode.
    PtyRun run;
    ASSERT_TRUE(run.WaitFor("size:80x24")) << c.name;
    termios during{};
    ::tcgetattr(run.slave(), &during);
    // Raw mode must be in effect while the loop runs.
    EXPECT_FALSE(sameModes(during, run.before)) << c.name;
    // kill targets the whole process; the program's signal watcher catches it.
    if (c.keys.empty()) {
      ::kill(::getpid(), c.signal);
    } else {
      run.Type(c.keys);
    }
    run.Wait();
    ASSERT_TRUE(run.end) << c.name << ": " << run.end.error().message();
    EXPECT_EQ(run.end->signal, c.signal) << c.name;
    termios after{};
    ::tcgetattr(run.slave(), &after);
    EXPECT_TRUE(sameModes(after, run.before)) << c.name;
    // Set-up order is alternate screen, hidden cursor, bracketed paste; the tail undoes them in
    // reverse.
    EXPECT_EQ(run.output.rfind("\x1b[?1049h\x1b[?25l\x1b[?2004h", 0), 0u) << c.name;
    const std::string_view tail = "\x1b[?2004l\x1b[?25h\x1b[?1049l";
    EXPECT_TRUE(run.output.ends_with(tail)) << c.name;
  }
}

TEST(Program, SignalEndsRunEvenWhenTheCallerBlockedIt) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds a signal sent to a thread until that thread leaves its next
  // intercepted call; a loop asleep in poll() would wait for it forever.
  GTEST_SKIP() << "thread-directed signals are deferred under the thread sanitizer";
#endif
  PtyRun run(/*blockSignals=*/true);
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  // pthread_kill aims at the runner thread, which blocked SIGTERM; Run ends only because the
  // signal watcher unblocks its signals in that thread.
  run.SignalLoopThread(SIGTERM);
  run.Wait();
  ASSERT_TRUE(run.end) << run.end.error().message();
  EXPECT_EQ(run.end->signal, SIGTERM);
  EXPECT_TRUE(run.output.ends_with("\x1b[?25h\x1b[?1049l"));
}

TEST(Program, ModelExceptionEndsRunWithTerminalRestored) {
  PtyRun run;
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  run.Type("x");
  run.Wait();
  ASSERT_FALSE(run.end);
  EXPECT_EQ(run.end.error().message(), "update: boom");
  termios after{};
  ::tcgetattr(run.slave(), &after);
  EXPECT_TRUE(sameModes(after, run.before));
  EXPECT_TRUE(run.output.ends_with("\x1b[?25h\x1b[?1049l"));
}

TEST(Program, ResizeRedrawsTheWholeFrameAtTheNewSize) {
  PtyRun run;
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  // Only output written after this mark counts as the redraw.
  const auto mark = run.output.size();
  winsize ws{30, 100, 0, 0};
  ASSERT_EQ(::ioctl(run.master(), TIOCSWINSZ, &ws), 0);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(run.WaitFor("size:100x30", mark));
  // Every line again, the unchanged first one included, after clearing the screen.
  EXPECT_NE(run.output.find("\x1b[2J\x1b[1;1Hlog\x1b[K\x1b[2;1Hsize:80x24", mark),
            std::string::npos);
  run.Type("q");
  run.Wait();
  EXPECT_TRUE(run.end);
}

TEST(Program, SendDeliversFromOtherThreadsUntilTheEnd) {
  PtyRun run;
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  bool sent = false;
  std::jthread([&run, &sent] { sent = run.program().Send(std::string("hello")); }).join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(run.WaitFor("msg:hello"));
  run.Type("t");
  // "t" returns a Tick whose result arrives as the string "ticked".
  ASSERT_TRUE(run.WaitFor("msg:ticked"));
  run.Type("q");
  run.Wait();
  // Once Run has returned, Send refuses without delivering, so "key:q" stays last.
  EXPECT_FALSE(run.program().Send(std::string("late")));
  EXPECT_EQ(run.model.log.back(), "key:q");
}

TEST(Program, PasteArrivesAsOneMessageAndLoneEscAsAKey) {
  PtyRun run;
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  // The CR LF inside the paste markers is dropped, leaving "abcd".
  run.Type("\x1b[200~ab\r\ncd\x1b[201~");
  ASSERT_TRUE(run.WaitFor("paste:abcd"));
  run.Type("\x1b");
  ASSERT_TRUE(run.WaitFor("key:esc"));
  run.Type("q");
  run.Wait();
  EXPECT_EQ(run.model.log,
            (std::vector<std::string>{"size:80x24", "paste:abcd", "key:esc", "key:q"}));
}

TEST(Program, LostTerminalEndsRunWithAnError) {
  PtyRun run;
  ASSERT_TRUE(run.WaitFor("size:80x24"));
  // With the master closed, the slave can no longer be read or written, and Run must end with an
  // error.
  run.CloseMaster();
  run.Wait();
  EXPECT_FALSE(run.end);
}

TEST(Program, RefusesToRunWithoutATerminal) {
  int fds[2];
  // A pipe is no terminal, so Run fails at tcgetattr before delivering any message.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EchoModel model;
  Program program(model, ProgramOptions{r.get(), w.get(), true, 60});
  auto end = program.Run();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "terminal: tcgetattr: inappropriate ioctl for device");
  EXPECT_FALSE(program.Send(std::string("late")));
  EXPECT_TRUE(model.log.empty());
}

}  // namespace
}  // namespace zl::tui
