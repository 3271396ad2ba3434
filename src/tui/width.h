// Display width of text in terminal cells, by grapheme clusters: emoji and East Asian wide
// characters are 2 cells, combining marks 0. SGR sequences ("\x1b[...m") take no room.
#pragma once

#include <string>
#include <string_view>

namespace zl::tui {

int StringWidth(std::string_view utf8);

// The longest prefix of `line` that fits `cells`, keeping every SGR sequence of the prefix and
// closing with "\x1b[0m" when a styled part was cut. A wide character that would straddle the
// edge is left out.
std::string ClipToWidth(std::string_view line, int cells);

}  // namespace zl::tui
