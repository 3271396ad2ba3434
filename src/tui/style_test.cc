/*
 * Checks Style rendering, hex-to-palette mapping and colour-profile detection, each as a table of
 * cases. Every row pins the exact output bytes for one profile, so a change to SGR order, padding
 * or per-line styling fails on a single row. Environment lookup is injected as a lambda over a
 * map, so no real variables are read.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include <map>

#include "tui/color.h"

namespace zl::tui {
namespace {

TEST(Style, RendersExactEscapesPerProfile) {
  struct Case {
    ColorProfile profile;
    Style style;
    std::string_view text;
    std::string_view want;
  };
  using P = ColorProfile;
  // Profiles without colour drop colour parameters but keep bold, and with nothing left to show
  // the text comes back plain; kAscii emits no SGR even for bold. For Padding(1, 1, 0, 1) on
  // "ab\nc", the widest line is 2 cells, so every row is 1 + 2 + 1 = 4 cells: four spaces, then "
  // ab ", then " c  ".
  const Case cases[] = {
      {P::kAnsi256, Style(P::kAnsi256).Bold().Foreground("39"), "ZephLark",
       "\x1b[1;38;5;39mZephLark\x1b[0m"},
      {P::kAnsi256,
       Style(P::kAnsi256).Bold().Foreground("212").Background("236").Padding(0, 2, 0, 2), "123456",
       "\x1b[1;38;5;212;48;5;236m  123456  \x1b[0m"},
      {P::kAnsi256, Style(P::kAnsi256).Foreground("#606060"), "x", "\x1b[38;5;59mx\x1b[0m"},
      {P::kTrueColor, Style(P::kTrueColor).Foreground("#22C55E"), "x",
       "\x1b[38;2;34;197;94mx\x1b[0m"},
      {P::kTrueColor, Style(P::kTrueColor).Foreground("245"), "x", "\x1b[38;5;245mx\x1b[0m"},
      {P::kAnsi16, Style(P::kAnsi16).Foreground("196"), "x", "\x1b[91mx\x1b[0m"},
      {P::kAnsi16, Style(P::kAnsi16).Foreground("42").Background("236"), "x",
       "\x1b[36;40mx\x1b[0m"},
      {P::kAnsi16, Style(P::kAnsi16).Foreground("3"), "x", "\x1b[33mx\x1b[0m"},
      {P::kNoColor, Style(P::kNoColor).Bold().Foreground("212"), "x", "\x1b[1mx\x1b[0m"},
      {P::kNoColor, Style(P::kNoColor).Foreground("212"), "x", "x"},
      {P::kAscii, Style(P::kAscii).Bold().Foreground("212").Padding(0, 1, 0, 1), "x", " x "},
      {P::kAscii, Style(P::kAscii).Padding(1, 1, 0, 1), "ab\nc", "    \n ab \n c  "},
      {P::kAnsi256, Style(P::kAnsi256).Foreground("245"), "a\nb",
       "\x1b[38;5;245ma\x1b[0m\n\x1b[38;5;245mb\x1b[0m"},
      {P::kAnsi256, Style(P::kAnsi256).Foreground("245"), "", ""},
  };
  for (const auto& c : cases) {
    // The profile is streamed as an int so a failing row names which profile it ran in.
    EXPECT_EQ(c.style.Render(c.text), c.want) << c.text << " in profile " << int(c.profile);
  }
}

TEST(Style, MapsHexToNearestPaletteEntry) {
  const std::pair<std::string_view, int> cases[] = {
      {"#606060", 59},  {"#22C55E", 41},  {"#10B981", 36},  {"#000000", 16},
      {"#FFFFFF", 231}, {"#808080", 244}, {"#ff0000", 196}, {"#5f87af", 67},
  };
  // ParseHex is dereferenced unchecked, so every hex in this table must parse.
  for (auto [hex, want] : cases) EXPECT_EQ(Nearest256(*ParseHex(hex)), want) << hex;
  EXPECT_EQ(ColorSgr("#ff0000", ColorProfile::kAnsi256, true), "48;5;196");
  EXPECT_EQ(ColorSgr("#ff0000", ColorProfile::kAnsi16, true), "101");
  // Text that is not a colour, and an index past 255, both give no parameters.
  EXPECT_EQ(ColorSgr("not a colour", ColorProfile::kTrueColor, false), "");
  EXPECT_EQ(ColorSgr("256", ColorProfile::kAnsi256, false), "");
}

TEST(Style, DetectsColorProfileFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  // The rows pin precedence. NO_COLOR, even when empty, beats every other variable, and TERM=dumb
  // beats COLORTERM. Only "truecolor" or "24bit" in COLORTERM count, so "yes" falls back to the
  // TERM test. No variables at all give kAnsi16.
  const std::pair<Env, ColorProfile> cases[] = {
      {{{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
       ColorProfile::kNoColor},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, ColorProfile::kNoColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, ColorProfile::kTrueColor},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "24bit"}}, ColorProfile::kTrueColor},
      {{{"TERM", "xterm-256color"}}, ColorProfile::kAnsi256},
      {{{"TERM", "screen-256color"}, {"COLORTERM", "yes"}}, ColorProfile::kAnsi256},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, ColorProfile::kAscii},
      {{{"TERM", "xterm"}}, ColorProfile::kAnsi16},
      {{}, ColorProfile::kAnsi16},
  };
  for (const auto& [env, want] : cases) {
    auto got = DetectColorProfile([&env](const char* name) -> const char* {
      auto it = env.find(name);
      // An unset variable yields nullptr; the c_str pointer stays valid because env outlives the
      // call.
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, want) << (env.count("TERM") ? env.at("TERM") : "(no TERM)");
  }
}

}  // namespace
}  // namespace zl::tui
