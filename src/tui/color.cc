/*
 * Parses colour strings into RGB values or palette indices, maps a palette index to RGB using the
 * xterm 256-colour layout, finds the nearest palette entry for an RGB value, and blends two
 * colours. PaletteRgb and the nearest-entry searches use the same kCube levels and kAnsi table.
 * Because of that, an index returned by Nearest256 maps back through PaletteRgb to exactly the
 * colour it was compared against.
 */
#include "tui/color.h"

#include <array>
#include <cmath>

namespace zl::tui {

namespace {

// The six channel levels of the 6x6x6 cube. The r, g and b steps (0..5) of a cube entry index into
// this array.
constexpr std::array<int, 6> kCube = {0, 95, 135, 175, 215, 255};

// The 16 standard colours as xterm draws them.
constexpr std::array<Rgb, 16> kAnsi = {{{0, 0, 0},
                                        {205, 0, 0},
                                        {0, 205, 0},
                                        {205, 205, 0},
                                        {0, 0, 238},
                                        {205, 0, 205},
                                        {0, 205, 205},
                                        {229, 229, 229},
                                        {127, 127, 127},
                                        {255, 0, 0},
                                        {0, 255, 0},
                                        {255, 255, 0},
                                        {92, 92, 255},
                                        {255, 0, 255},
                                        {0, 255, 255},
                                        {255, 255, 255}}};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Squared distance, used only for comparison, so no square root is needed. The largest value, 3 *
// 255 * 255, fits in an int.
int distance(Rgb a, Rgb b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Rounds a channel to its nearest cube step. Values below 48 sit closer to 0 than to 95, and
// values below 115 closer to 95 than to 135. Above that the levels are 40 apart, so 200 gives (200
// - 35) / 40 = 4, which is level 215.
int cubeStep(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

}  // namespace

// "#1A2b3C" gives {26, 43, 60}. A string of any length other than 7 is rejected before a digit is
// read.
std::optional<Rgb> ParseHex(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexDigit(color[static_cast<std::size_t>(i) + 1]);
    if (v[i] < 0) return std::nullopt;
  }
  return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

std::optional<int> ParseIndex(std::string_view color) {
  // Three digits at most, so `v` cannot overflow before the range check. Leading zeros pass: "007"
  // gives 7.
  if (color.empty() || color.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : color) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

// Expects 0..255. For example, 196 gives i = 180, and 180/36 = 5, 180/6%6 = 0, 180%6 = 0 give
// {255, 0, 0}. Grey entries run from 232 (8) to 255 (238).
Rgb PaletteRgb(int index) {
  if (index < 16) return kAnsi[static_cast<std::size_t>(index)];
  if (index < 232) {
    int i = index - 16;
    return {kCube[static_cast<std::size_t>(i / 36)], kCube[static_cast<std::size_t>(i / 6 % 6)],
            kCube[static_cast<std::size_t>(i % 6)]};
  }
  int v = 8 + 10 * (index - 232);
  return {v, v, v};
}

// Takes the best cube colour and the best grey step and returns whichever is closer; a tie goes to
// the cube. For {128,128,130}, the cube gives {135,135,135} at distance 123, while grey 12 gives
// 128 at distance 4, so the result is 244.
int Nearest256(Rgb c) {
  int r = cubeStep(c.r), g = cubeStep(c.g), b = cubeStep(c.b);
  Rgb cube{kCube[static_cast<std::size_t>(r)], kCube[static_cast<std::size_t>(g)],
           kCube[static_cast<std::size_t>(b)]};
  int cubeIndex = 16 + 36 * r + 6 * g + b;
  int avg = (c.r + c.g + c.b) / 3;
  int grey = avg > 238 ? 23 : (avg < 3 ? 0 : (avg - 3) / 10);
  int gv = 8 + 10 * grey;
  return distance(c, {gv, gv, gv}) < distance(c, cube) ? 232 + grey : cubeIndex;
}

// The comparison is strict, so on a tie the lower index wins.
int Nearest16(Rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance(c, kAnsi[static_cast<std::size_t>(i)]) <
        distance(c, kAnsi[static_cast<std::size_t>(best)])) {
      best = i;
    }
  }
  return best;
}

Rgb Blend(Rgb a, Rgb b, double t) {
  // `t` is not clamped. Each channel is rounded with lround: mixing 0 and 255 at t = 0.5 gives
  // 127.5, which becomes 128.
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

}  // namespace zl::tui
