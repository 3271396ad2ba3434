/*
 * Puts a terminal into raw mode and sets it up with escape sequences, then takes all of that back.
 * Open saves the termios state, applies raw settings, then writes the setup. Restore writes the
 * undo sequences and reinstalls the saved state once, and the destructor calls it so every exit
 * path restores. All output goes through writeAll, which keeps writing until every byte is out.
 */
#include "tui/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace zl::tui {

namespace {

// Handles partial writes by dropping the sent bytes from the front and looping. EINTR retries at
// once. EAGAIN on a non-blocking descriptor waits up to 100 ms for POLLOUT, then retries. A write
// that returns 0 is reported as EIO.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return fail(sysError("write", "terminal", n < 0 ? errno : EIO));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TerminalSession>> TerminalSession::Open(int inFd, int outFd,
                                                               bool altScreen) {
  termios saved{};
  // Fails here when inFd is not a terminal, before anything has been changed.
  if (::tcgetattr(inFd, &saved) != 0) return fail(sysError("tcgetattr", "", errno));
  termios raw = saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // VMIN 1 and VTIME 0 mean a read blocks until at least one byte arrives, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inFd, TCSANOW, &raw) != 0) return fail(sysError("tcsetattr", "", errno));
  // The session is built before the setup write so that, if the write fails, the destructor
  // restores the saved modes on the early return.
  std::unique_ptr<TerminalSession> s(new TerminalSession(inFd, outFd, altScreen, saved));
  std::string setup;
  if (altScreen) setup += "\x1b[?1049h";
  setup += "\x1b[?25l\x1b[?2004h";
  if (auto w = s->Write(setup); !w) return fail(w.error());  // the destructor restores
  return s;
}

TerminalSession::~TerminalSession() { (void)Restore(); }

Result<void> TerminalSession::Write(std::string_view bytes) { return writeAll(outFd_, bytes); }

WindowSizeMsg TerminalSession::Size() const {
  winsize ws{};
  // A failing ioctl or a zero dimension counts as unknown. The output side is asked first, then
  // the input side, then a default-constructed WindowSizeMsg is returned.
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    if (::ioctl(inFd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
  }
  return {ws.ws_col, ws.ws_row};
}

Result<void> TerminalSession::Restore() {
  if (restored_) return {};
  // Set before any step so a failed restore is never retried, including by the destructor.
  restored_ = true;
  std::string undo = "\x1b[0m\x1b[?2004l\x1b[?25h";
  if (altScreen_) undo += "\x1b[?1049l";
  // Both steps run even when the first fails: a terminal that cannot be written to may still
  // take its modes back.
  auto written = Write(undo);
  // TCSADRAIN lets the undo bytes drain before the modes change. A tcsetattr error is returned in
  // preference to a write error.
  if (::tcsetattr(inFd_, TCSADRAIN, &saved_) != 0) {
    return fail(sysError("tcsetattr", "", errno));
  }
  return written;
}

}  // namespace zl::tui
