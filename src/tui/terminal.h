// The terminal while a program runs: raw mode, alternate screen, bracketed paste and a hidden
// cursor, all undone exactly when the session ends.
#pragma once

#include <termios.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "tui/program.h"

namespace zl::tui {

class TerminalSession {
 public:
  // Saves the terminal's modes and sets it up. Fails when `inFd` is not a terminal or a
  // write fails; nothing is left changed then.
  [[nodiscard]] static Result<std::unique_ptr<TerminalSession>> Open(int inFd, int outFd,
                                                                     bool altScreen);
  // Restores the terminal if Restore has not run yet.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Writes all of `bytes`, waiting while the terminal is busy. Fails on EIO and the like.
  [[nodiscard]] Result<void> Write(std::string_view bytes);
  // The size in cells (80x24 when the terminal does not say).
  WindowSizeMsg Size() const;
  // Paste mode off, cursor shown, main screen back, then the saved termios. Runs once; later
  // calls do nothing.
  [[nodiscard]] Result<void> Restore();

 private:
  TerminalSession(int inFd, int outFd, bool altScreen, const termios& saved)
      : inFd_(inFd), outFd_(outFd), altScreen_(altScreen), saved_(saved) {}

  int inFd_, outFd_;
  bool altScreen_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace zl::tui
