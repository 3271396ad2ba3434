// Colour arithmetic for styles and the progress bar: parsing, the xterm palette, nearest
// palette entries and blending.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tui/style.h"

namespace zl::tui {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#RRGGBB" (either case), nullopt otherwise.
std::optional<Rgb> ParseHex(std::string_view color);
// "0".."255", nullopt otherwise.
std::optional<int> ParseIndex(std::string_view color);
// The colour of a palette entry in the usual xterm palette.
Rgb PaletteRgb(int index);
// The 256-colour palette entry nearest to `c`, from the 6x6x6 cube or the grey ramp (16..255).
int Nearest256(Rgb c);
// The nearest of the 16 standard colours (0..15).
int Nearest16(Rgb c);
// The SGR parameters for an RGB colour in a profile, like ColorSgr for "#RRGGBB".
std::string RgbSgr(Rgb c, ColorProfile profile, bool background);
// `a` moved by `t` (0..1) towards `b`, each channel rounded.
Rgb Blend(Rgb a, Rgb b, double t);

}  // namespace zl::tui
