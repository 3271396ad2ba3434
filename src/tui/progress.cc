/*
 * Renders the bar: clamps the fraction, formats the percentage, gives the remaining width to bar
 * cells, colours the filled cells along the gradient while merging runs of equal SGR, then draws
 * the empty cells in one colour.
 */
#include "tui/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

#include "tui/color.h"
#include "tui/width.h"

namespace zl::tui {

std::string ProgressBar::ViewAs(double fraction) const {
  // NaN fails the comparison and becomes 0.
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  fraction = std::min(fraction, 1.0);
  const std::string percent = fmt::sprintf(PercentFormat, fraction * 100);
  // With Width 50 and " 12.5000%" nine cells wide, 41 cells remain.
  const int cells = std::max(Width - StringWidth(percent), 0);
  // 41 × 0.125 = 5.125 rounds to 5 filled cells.
  const int filled = std::clamp(static_cast<int>(std::lround(cells * fraction)), 0, cells);

  std::string out;
  // A colour that fails to parse falls back to Rgb{}.
  const auto from = ParseHex(GradientFrom).value_or(Rgb{});
  const auto to = ParseHex(GradientTo).value_or(Rgb{});
  // Neighbouring cells often land on the same palette entry; they share one sequence.
  std::string run;
  int runLength = 0;
  auto flush = [&] {
    if (runLength == 0) return;
    if (!run.empty()) out += "\x1b[" + run + "m";
    for (int i = 0; i < runLength; ++i) out += FullChar;
    if (!run.empty()) out += "\x1b[0m";
    runLength = 0;
  };
  for (int i = 0; i < filled; ++i) {
    // A bar of a single cell takes the midpoint, avoiding division by zero.
    const double at = cells > 1 ? static_cast<double>(i) / (cells - 1) : 0.5;
    auto sgr = RgbSgr(Blend(from, to, at), profile_, false);
    if (sgr != run) flush();
    run = std::move(sgr);
    ++runLength;
  }
  flush();

  if (filled < cells) {
    const auto empty = ColorSgr(EmptyColor, profile_, false);
    if (!empty.empty()) out += "\x1b[" + empty + "m";
    for (int i = filled; i < cells; ++i) out += EmptyChar;
    if (!empty.empty()) out += "\x1b[0m";
  }
  out += percent;
  return out;
}

}  // namespace zl::tui
