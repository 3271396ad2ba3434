#include "tui/width.h"

#include <gtest/gtest.h>

namespace zl::tui {
namespace {

TEST(StringWidth, CountsTerminalCells) {
  const std::pair<std::string_view, int> cases[] = {
      {"", 0},
      {"abc", 3},
      {"📁", 2},
      {"中文", 4},
      {"e\u0301te\u0301", 3},  // combining acute accents take no cell
      {"\x1b[1;38;5;39mab\x1b[0m", 2},
      {"  📁 ZephLark", 13},
      {"  📂 Saved to", 13},
      {"❤️", 2},              // emoji presentation selector
      {"👍🏽", 2},            // skin tone modifier
      {"👨‍👩‍👧", 2},  // joined family
      {"▸ ░█", 4},
  };
  for (auto [s, want] : cases) EXPECT_EQ(StringWidth(s), want) << s;
}

TEST(ClipToWidth, CutsByCellsKeepingStyles) {
  struct Case {
    std::string_view line;
    int cells;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      {"中文字", 5, "中文"},  // the wide character at the edge is left out
      {"a📁b", 2, "a"},
      {"\x1b[1mabcdef\x1b[0m", 3, "\x1b[1mabc\x1b[0m"},
      {"\x1b[1mab\x1b[0mcdef", 3, "\x1b[1mab\x1b[0mc"},
      {"\x1b[1mab\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
      {"e\u0301xyz", 1, "e\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipToWidth(c.line, c.cells), c.want) << c.line;
}

}  // namespace
}  // namespace zl::tui
