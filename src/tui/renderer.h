// Turns frames into the bytes that bring the terminal from the last drawn frame to the new one:
// only changed lines are rewritten, lines are clipped to the terminal width, and each update is
// wrapped in synchronized output so it never tears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zl::tui {

class Renderer {
 public:
  // The bytes to write for `frame` (lines separated by "\n") on a terminal of `width` x
  // `height` cells: empty when nothing changed. Lines past `height` are dropped. Control
  // characters other than SGR sequences are shown escaped ("\x1b" as text), so nothing in a
  // frame can move the cursor or change the terminal.
  std::string Frame(std::string_view frame, int width, int height);
  // Forget what is on screen: the next Frame clears and draws everything (after a resize).
  void Invalidate();

 private:
  std::vector<std::string> raw_;    // the lines of the last frame as given
  std::vector<std::string> lines_;  // what is on screen, escaped and clipped
  int width_ = -1, height_ = -1;
  bool full_ = true;
};

}  // namespace zl::tui
