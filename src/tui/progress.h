// A static progress bar: filled cells along a two-colour gradient over the whole bar width,
// empty cells in one colour, then the percentage.
#pragma once

#include <string>

#include "tui/style.h"

namespace zl::tui {

class ProgressBar {
 public:
  explicit ProgressBar(ColorProfile profile = ColorProfile::kAnsi256) : profile_(profile) {}

  int Width = 50;  // cells in all, the percentage text included
  std::string FullChar = "█";
  std::string EmptyChar = "░";
  std::string GradientFrom = "#22C55E";
  std::string GradientTo = "#10B981";
  std::string EmptyColor = "#606060";
  std::string PercentFormat = " %.4f%%";  // of the percentage, 0 to 100

  // The bar at `fraction` (clamped to 0..1). The bar's cells are Width minus the width of the
  // percentage text; cell i of n is coloured at position i/(n-1) of the gradient.
  std::string ViewAs(double fraction) const;

 private:
  ColorProfile profile_;
};

}  // namespace zl::tui
