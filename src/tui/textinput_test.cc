/*
 * Drives TextInput only through Update, with synthesized KeyMsg and PasteMsg values, and checks
 * Value, Position and the exact View bytes. The press helper turns a compact key string into
 * messages. Each case starts from a fresh input, focused unless the test is about the unfocused
 * case.
 */
#include "tui/textinput.h"

#include <gtest/gtest.h>

#include "tui/width.h"

namespace zl::tui {
namespace {

// Feeds `keys` to `in`: "<name>" is a named key, any other text is typed character by
// character.
void press(TextInput& in, std::string_view keys) {
  while (!keys.empty()) {
    // A name in angle brackets becomes a KeyMsg with empty text, so Update matches it by name.
    if (keys.front() == '<') {
      auto end = keys.find('>');
      in.Update(KeyMsg{std::string(keys.substr(1, end - 1)), ""});
      keys.remove_prefix(end + 1);
      continue;
    }
    std::size_t len = 1;
    while (len < keys.size() && (static_cast<unsigned char>(keys[len]) & 0xC0) == 0x80) ++len;
    std::string ch(keys.substr(0, len));
    in.Update(KeyMsg{ch, ch});
    keys.remove_prefix(len);
  }
}

TEST(TextInput, EditsWithKeys) {
  struct Case {
    std::string_view keys;
    std::string_view value;
    int position;
  };
  // In "foo bar<left><left><ctrl+w>" the cursor sits after "b" at 5, and the word back to the
  // space is just "b", so the result is "foo ar" at 4. The keys "<tab><up><esc>" are named keys
  // without text, which Update ignores.
  const Case cases[] = {
      {"abc", "abc", 3},
      {"abc<left><left>X", "aXbc", 2},
      {"abc<right>", "abc", 3},
      {"abc<home>X", "Xabc", 1},
      {"abc<ctrl+a>X<ctrl+e>Y", "XabcY", 5},
      {"abc<home><end>X", "abcX", 4},
      {"abc<backspace>", "ab", 2},
      {"abc<left><backspace>", "ac", 1},
      {"abc<home><backspace>", "abc", 0},
      {"abc<home><delete>", "bc", 0},
      {"abc<delete>", "abc", 3},
      {"abc<left><ctrl+u>", "c", 0},
      {"abc<left><ctrl+k>", "ab", 2},
      {"foo bar  <ctrl+w>", "foo ", 4},
      {"foo bar<left><left><ctrl+w>", "foo ar", 4},
      {"foo bar<ctrl+w><ctrl+w>", "", 0},
      {"é中x<left><backspace>", "éx", 1},
      {"q Q", "q Q", 3},
      {"a<tab><up><esc>b", "ab", 2},
  };
  for (const auto& c : cases) {
    TextInput in;
    // Focus is required because an unfocused input ignores keys; its blink command is dropped
    // here.
    in.Focus();
    press(in, c.keys);
    EXPECT_EQ(in.Value(), c.value) << c.keys;
    EXPECT_EQ(in.Position(), c.position) << c.keys;
  }
}

TEST(TextInput, IgnoresKeysWhenNotFocused) {
  TextInput in;
  press(in, "abc");
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInput, KeepsToCharLimit) {
  TextInput in;
  in.Focus();
  in.SetValue(std::string(300, 'a'));
  EXPECT_EQ(in.Value(), std::string(256, 'a'));
  in.Reset();
  press(in, std::string(250, 'b'));
  in.Update(PasteMsg{"0123456789"});
  press(in, "x");
  // 250 typed plus 6 pasted reach the 256-code-point limit, so the rest of the paste and the later
  // "x" are dropped.
  EXPECT_EQ(in.Value(), std::string(250, 'b') + "012345");
}

TEST(TextInput, PasteDropsControlCharacters) {
  TextInput in;
  in.Focus();
  press(in, "[]<left>");
  in.Update(
      PasteMsg{"a\x01"
               "b\tc\x7f\x1b[2Jd"});
  // The bytes \x01, \t and \x7f, and the ESC, are dropped, but "[2J" is printable and stays. Seven
  // code points inserted after "[" move the cursor from 1 to 8.
  EXPECT_EQ(in.Value(), "[abc[2Jd]");
  EXPECT_EQ(in.Position(), 8);
}

TEST(TextInput, ScrollsHorizontallyWithinWidth) {
  TextInput in(ColorProfile::kNoColor);
  in.Focus();
  std::string digits;
  for (int i = 0; i < 6; ++i) digits += "0123456789";
  // 60 digits with Width 50 scroll to offset 11, as the expected views show.
  press(in, digits);
  // The cursor sits after the text: the last 49 characters and the cursor cell fill 50 cells.
  EXPECT_EQ(in.View(), "> " + digits.substr(11) + "\x1b[7m \x1b[0m");
  press(in, "<home>");
  EXPECT_EQ(in.View(), "> \x1b[7m0\x1b[0m" + digits.substr(1, 49));
  press(in, "<end><backspace><backspace>");
  // 2 prompt cells plus the full 50-cell width.
  EXPECT_EQ(StringWidth(in.View()), 52);

  TextInput wide(ColorProfile::kNoColor);
  wide.Focus();
  // 30 two-cell characters settle at offset 6: 24 characters give 48 cells, plus the cursor cell
  // and the prompt, for 51.
  for (int i = 0; i < 30; ++i) press(wide, "中");
  EXPECT_LE(StringWidth(wide.View()), 52);
  EXPECT_GE(StringWidth(wide.View()), 51);
}

TEST(TextInput, ShowsPlaceholderWithCursorOnFirstCell) {
  TextInput in(ColorProfile::kAnsi256);
  in.Placeholder = "6-digit code...";
  EXPECT_EQ(in.View(), "> \x1b[38;5;240m6-digit code...\x1b[0m");
  in.Focus();
  EXPECT_EQ(in.View(), "> \x1b[7m6\x1b[0m\x1b[38;5;240m-digit code...\x1b[0m");
  press(in, "1");
  EXPECT_EQ(in.View(), "> 1\x1b[7m \x1b[0m");
}

TEST(TextInput, BlinksOnItsOwnTicksOnly) {
  TextInput in(ColorProfile::kNoColor);
  auto blink = in.Focus();
  ASSERT_TRUE(blink.run);
  std::stop_source stop;
  Msg first = blink.run(stop.get_token());
  ASSERT_TRUE(first.has_value());
  auto next = in.Update(first);
  EXPECT_TRUE(next.run);
  // Focus leaves the cursor on without a hold, so the first tick turns it off, leaving the prompt
  // and a blank cell.
  EXPECT_EQ(in.View(), ">  ");  // the cursor cell blinked off
  // A stale tick (already answered) changes nothing and starts no second chain.
  EXPECT_FALSE(in.Update(first));
  // A key shows the cursor again at once.
  press(in, "a");
  EXPECT_EQ(in.View(), "> a\x1b[7m \x1b[0m");
  // Another input's ticks are not ours.
  TextInput other;
  EXPECT_FALSE(other.Update(first));
  // A stopped program delivers nothing from the blink tick.
  stop.request_stop();
  // Once its stop token is stopped, the blink tick's run is expected to return an empty Msg.
  EXPECT_FALSE(next.run(stop.get_token()).has_value());
}

}  // namespace
}  // namespace zl::tui
