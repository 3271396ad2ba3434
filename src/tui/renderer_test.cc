/*
 * Checks the exact bytes Frame emits for changed, removed, added, clipped and hostile lines.
 */
#include "tui/renderer.h"

#include <gtest/gtest.h>

namespace zl::tui {
namespace {

constexpr std::string_view kBegin = "\x1b[?2026h";
constexpr std::string_view kEnd = "\x1b[?2026l";

std::string sync(std::string_view body) {
  return std::string(kBegin) + std::string(body) + std::string(kEnd);
}

TEST(Renderer, RewritesOnlyChangedLines) {
  Renderer r;
  EXPECT_EQ(r.Frame("a\nb\nc\n", 80, 24),
            sync("\x1b[0m\x1b[H\x1b[2J\x1b[1;1Ha\x1b[K\x1b[2;1Hb\x1b[K\x1b[3;1Hc\x1b[K"));
  // An identical frame emits nothing, not even the sync markers.
  EXPECT_EQ(r.Frame("a\nb\nc\n", 80, 24), "");
  EXPECT_EQ(r.Frame("a\nX\nc\n", 80, 24), sync("\x1b[2;1HX\x1b[K"));
  // Dropping the third line only erases row 3.
  EXPECT_EQ(r.Frame("a\nX\n", 80, 24), sync("\x1b[3;1H\x1b[2K"));
  EXPECT_EQ(r.Frame("a\nX\nd\ne", 80, 24), sync("\x1b[3;1Hd\x1b[K\x1b[4;1He\x1b[K"));
  // A line holding an escape gets an extra reset before the erase.
  EXPECT_EQ(r.Frame("\x1b[1ma\x1b[0m\nX\nd\ne", 80, 24),
            sync("\x1b[1;1H\x1b[1ma\x1b[0m\x1b[0m\x1b[K"));
}

TEST(Renderer, RedrawsEverythingAfterResizeOrInvalidate) {
  Renderer r;
  r.Frame("a\nb", 80, 24);
  auto resized = r.Frame("a\nb", 60, 24);
  EXPECT_NE(resized.find("\x1b[2J\x1b[1;1Ha\x1b[K\x1b[2;1Hb\x1b[K"), std::string::npos);
  r.Invalidate();
  EXPECT_EQ(r.Frame("a\nb", 60, 24), resized);
}

TEST(Renderer, ClipsLinesToTheTerminal) {
  Renderer r;
  // An empty first frame takes the full clear, so the next output holds only line writes.
  r.Frame("", 4, 2);
  EXPECT_EQ(r.Frame("abcdef\n中文字\nthird", 4, 2), sync("\x1b[1;1Habcd\x1b[K\x1b[2;1H中文\x1b[K"));
  // Changes past four columns, or in the dropped third line, emit nothing.
  EXPECT_EQ(r.Frame("abcdXX\n中文字\nother", 4, 2), "");
}

TEST(Renderer, HostileEscapesComeOutAsText) {
  Renderer r;
  r.Frame("", 80, 24);
  auto out = r.Frame("name\x1b[2Jevil\x1b]0;title\x07\r \xc2\x9b\x1b[31mred\x1b[0m", 80, 24);
  EXPECT_EQ(out, sync("\x1b[1;1Hname\\x1b[2Jevil\\x1b]0;title\\x07\\r \\u009b"
                      "\x1b[31mred\x1b[0m\x1b[0m\x1b[K"));
}

}  // namespace
}  // namespace zl::tui
