/*
 * Chooses a colour profile from environment variables and turns colours and styles into SGR
 * parameters for that profile. Style setters record attributes, Sgr builds one opening sequence
 * from them, and Render wraps each line of text, padded as set, in that sequence with a reset
 * after it.
 */
#include "tui/style.h"

#include <algorithm>
#include <vector>

#include "tui/color.h"
#include "tui/width.h"

namespace zl::tui {

ColorProfile DetectColorProfile(const std::function<const char*(const char*)>& getenv) {
  // NO_COLOR wins whenever it is set, whatever its value.
  if (getenv("NO_COLOR") != nullptr) return ColorProfile::kNoColor;
  const char* term = getenv("TERM");
  std::string_view t = term ? term : "";
  // "dumb" is checked before COLORTERM, so it wins even with truecolor set.
  if (t == "dumb") return ColorProfile::kAscii;
  const char* colorterm = getenv("COLORTERM");
  std::string_view ct = colorterm ? colorterm : "";
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::kTrueColor;
  // "256color" anywhere in TERM is enough.
  if (t.find("256color") != std::string_view::npos) return ColorProfile::kAnsi256;
  return ColorProfile::kAnsi16;
}

namespace {

std::string ansi16Sgr(int i, bool background) {
  // Indices 0–7 map to 30–37 or 40–47 and 8–15 to 90–97 or 100–107; foreground 9 gives "91".
  int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  return std::to_string(base + i % 8);
}

}  // namespace

std::string ColorSgr(std::string_view color, ColorProfile profile, bool background) {
  if (profile == ColorProfile::kAscii || profile == ColorProfile::kNoColor) return {};
  const char* extended = background ? "48" : "38";
  if (auto index = ParseIndex(color)) {
    // Indices below 16 use the basic codes under every colour profile.
    if (*index < 16) return ansi16Sgr(*index, background);
    if (profile == ColorProfile::kAnsi16)
      return ansi16Sgr(Nearest16(PaletteRgb(*index)), background);
    return std::string(extended) + ";5;" + std::to_string(*index);
  }
  auto rgb = ParseHex(color);
  // A colour that is neither an index nor hex gives no colour at all.
  if (!rgb) return {};
  return RgbSgr(*rgb, profile, background);
}

std::string RgbSgr(Rgb c, ColorProfile profile, bool background) {
  const char* extended = background ? "48" : "38";
  switch (profile) {
    case ColorProfile::kTrueColor:
      return std::string(extended) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
    case ColorProfile::kAnsi256:
      return std::string(extended) + ";5;" + std::to_string(Nearest256(c));
    case ColorProfile::kAnsi16:
      return ansi16Sgr(Nearest16(c), background);
    // kAscii and kNoColor fall here and give no colour.
    default:
      return {};
  }
}

Style& Style::Bold(bool on) {
  bold_ = on;
  return *this;
}

Style& Style::Reverse(bool on) {
  reverse_ = on;
  return *this;
}

Style& Style::Foreground(std::string color) {
  fg_ = std::move(color);
  return *this;
}

Style& Style::Background(std::string color) {
  bg_ = std::move(color);
  return *this;
}

Style& Style::Padding(int top, int right, int bottom, int left) {
  // Negative padding is stored as 0.
  padTop_ = std::max(top, 0);
  padRight_ = std::max(right, 0);
  padBottom_ = std::max(bottom, 0);
  padLeft_ = std::max(left, 0);
  return *this;
}

std::string Style::Sgr() const {
  // Under kNoColor bold and reverse are still emitted; only colours drop out there.
  if (profile_ == ColorProfile::kAscii) return {};
  std::string params;
  auto add = [&params](const std::string& p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold_) add("1");
  if (reverse_) add("7");
  add(ColorSgr(fg_, profile_, false));
  add(ColorSgr(bg_, profile_, true));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Lines of a block are padded to the widest one, so a background forms a rectangle.
  const bool block = lines.size() > 1 || padTop_ > 0 || padBottom_ > 0;
  int widest = 0;
  if (block) {
    for (auto l : lines) widest = std::max(widest, StringWidth(l));
  }
  const std::string open = Sgr();
  std::string out;
  auto emit = [&](std::string_view l) {
    if (!out.empty()) out += '\n';
    // For lines "ab" and "abcd" the first gets two fill spaces.
    const int fill = block ? widest - StringWidth(l) : 0;
    const auto start = out.size();
    if (!open.empty()) out += open;
    const auto bodyStart = out.size();
    out.append(static_cast<std::size_t>(padLeft_), ' ');
    out += l;
    out.append(static_cast<std::size_t>(fill + padRight_), ' ');
    if (open.empty()) return;
    // An empty body with no padding drops the opener, so an empty line stays bare.
    if (out.size() == bodyStart) {
      out.resize(start);  // nothing to style
    } else {
      out += "\x1b[0m";
    }
  };
  // Padding rows are empty lines widened by fill and side padding.
  for (int i = 0; i < padTop_; ++i) emit({});
  for (auto l : lines) emit(l);
  for (int i = 0; i < padBottom_; ++i) emit({});
  return out;
}

}  // namespace zl::tui
