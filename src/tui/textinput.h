// A single-line text input: prompt, value or placeholder, a blinking cursor, horizontal
// scrolling within a fixed width, and the usual editing keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"
#include "tui/style.h"

namespace zl::tui {

class TextInput {
 public:
  explicit TextInput(ColorProfile profile = ColorProfile::kAnsi256);

  std::string Prompt = "> ";
  std::string Placeholder;
  int CharLimit = 256;  // in code points
  int Width = 50;       // cells of the visible value, the prompt not counted

  // Keys: printable text is inserted at the cursor; left/right, home/end, ctrl+a/ctrl+e,
  // backspace, delete, ctrl+u (to start), ctrl+k (to end), ctrl+w (word before the cursor).
  // A PasteMsg inserts its text. Blink messages of this input toggle the cursor. Every other
  // message is ignored. Returns the next blink command when one is due.
  Cmd Update(const Msg& msg);
  // Prompt, then the visible part of the value with the cursor, or the placeholder (dimmed)
  // with the cursor on its first cell when the value is empty.
  std::string View() const;

  // Starts the cursor blinking: deliver the returned command's message back to Update.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }
  // The command that starts blinking; Init of a model returns it.
  Cmd BlinkCmd();

  const std::string& Value() const { return value_; }
  int Position() const { return cursor_; }  // the cursor, in code points
  void SetValue(std::string_view v);        // cursor to the end; cut to CharLimit
  void Reset();                             // empty value, cursor at 0

 private:
  void insert(std::string_view text);
  void erase(int from, int to);  // code points [from, to)
  void sync();                   // value_ from runes_, then the scroll offset
  int width(int from, int to) const;

  ColorProfile profile_;
  int id_;                       // tells this input's blink messages from others'
  std::vector<char32_t> runes_;  // the value by code point
  std::string value_;            // UTF-8
  int cursor_ = 0;               // in code points
  int offset_ = 0;               // first visible code point
  bool focused_ = false;
  bool cursorOn_ = true;
  int blinkTag_ = 0;
  bool holdCursor_ = false;  // keep the cursor shown through the next blink after a key
};

}  // namespace zl::tui
