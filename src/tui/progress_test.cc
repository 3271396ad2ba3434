/*
 * Checks cell counts against the percentage width, clamping, the gradient endpoints and run
 * merging, per colour profile.
 */
#include "tui/progress.h"

#include <gtest/gtest.h>

#include "tui/width.h"

namespace zl::tui {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProgressBar, FillsFiftyCellsWithPercentage) {
  ProgressBar bar(ColorProfile::kAscii);
  // 50 cells less " 12.5000%" leaves 41 bar cells; 12.5 % of them is 5.125, drawn as 5.
  EXPECT_EQ(bar.ViewAs(0.125), repeat("█", 5) + repeat("░", 36) + " 12.5000%");
  // " 0.0000%" is eight cells wide, leaving 42.
  EXPECT_EQ(bar.ViewAs(0), repeat("░", 42) + " 0.0000%");
  // " 100.0000%" is ten cells wide, leaving 40.
  EXPECT_EQ(bar.ViewAs(1), repeat("█", 40) + " 100.0000%");
  // Values past either end draw the same as the bound.
  EXPECT_EQ(bar.ViewAs(7), bar.ViewAs(1));
  EXPECT_EQ(bar.ViewAs(-1), bar.ViewAs(0));
  for (double f : {0.0, 0.001, 0.125, 0.5, 0.999, 1.0}) {
    EXPECT_EQ(StringWidth(ProgressBar(ColorProfile::kTrueColor).ViewAs(f)), 50) << f;
  }
}

TEST(ProgressBar, GradientSpansTheWholeBar) {
  ProgressBar bar(ColorProfile::kTrueColor);
  const std::string first = "\x1b[38;2;34;197;94m█";
  const std::string last = "\x1b[38;2;16;185;129m█\x1b[0m";
  for (double f : {0.125, 0.5, 1.0}) EXPECT_EQ(bar.ViewAs(f).rfind(first, 0), 0u) << f;
  auto full = bar.ViewAs(1);
  // The last ten bytes are the percentage text, so the bar must end on the gradient's end colour
  // followed by a reset.
  EXPECT_EQ(full.substr(full.size() - last.size() - 10), last + " 100.0000%");
  // At half the bar stops midway along the gradient, not at its end colour.
  auto half = bar.ViewAs(0.5);
  // At half, the last filled cell sits near the middle of the gradient.
  EXPECT_EQ(half.find("16;185;129"), std::string::npos);
  EXPECT_NE(half.find("\x1b[38;2;96;96;96m░"), std::string::npos);
}

TEST(ProgressBar, SharesOneSequenceAcrossCellsOfOneColour) {
  auto bar = ProgressBar(ColorProfile::kAnsi256).ViewAs(0.125);
  // The five filled cells share one opening sequence and one reset.
  EXPECT_EQ(bar.rfind("\x1b[38;5;41m█████\x1b[0m\x1b[38;5;59m░", 0), 0u) << bar;
}

}  // namespace
}  // namespace zl::tui
