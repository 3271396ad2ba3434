// Styles as values: bold, foreground, background and padding, rendered as SGR sequences for the
// terminal's colour support.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zl::tui {

enum class ColorProfile {
  kAscii,      // TERM=dumb: plain text, no SGR at all
  kNoColor,    // NO_COLOR set: bold and the like, no colours
  kAnsi16,     // the 16 standard colours (nearest)
  kAnsi256,    // the 256-colour palette (hex mapped to the nearest entry)
  kTrueColor,  // 24-bit colours
};

// NO_COLOR set (any value) → kNoColor; TERM=dumb → kAscii; COLORTERM "truecolor" or "24bit" →
// kTrueColor; a TERM containing "256color" → kAnsi256; otherwise kAnsi16. `getenv` is the
// environment lookup (tests pass their own).
ColorProfile DetectColorProfile(const std::function<const char*(const char*)>& getenv);

// A colour as written in styles: "" (none), a palette index "0".."255", or "#RRGGBB".
class Style {
 public:
  explicit Style(ColorProfile profile = ColorProfile::kAnsi256) : profile_(profile) {}

  Style& Bold(bool on = true);
  // Swapped foreground and background (a block cursor).
  Style& Reverse(bool on = true);
  Style& Foreground(std::string color);
  Style& Background(std::string color);
  // Cells of padding, like CSS: top, right, bottom, left. Top and bottom add blank lines.
  Style& Padding(int top, int right, int bottom, int left);

  // `text` with padding, wrapped in the SGR sequences of this style (one opening sequence, then
  // "\x1b[0m" at the end), or the plain padded text when the style has nothing to show in the
  // profile. Multi-line text is styled line by line.
  std::string Render(std::string_view text) const;
  // The opening SGR sequence of this style in its profile, empty when it shows nothing.
  std::string Sgr() const;

 private:
  ColorProfile profile_;
  bool bold_ = false;
  bool reverse_ = false;
  std::string fg_, bg_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
};

// The SGR parameters for a colour in a profile ("38;5;212", "38;2;34;197;94", "91"), empty for
// none. `background` selects 48/4x/10x forms.
std::string ColorSgr(std::string_view color, ColorProfile profile, bool background);

}  // namespace zl::tui
