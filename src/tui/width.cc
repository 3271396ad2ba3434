#include "tui/width.h"

#include <utf8proc.h>

#include <algorithm>

#include "tui/cells.h"

namespace zl::tui {

std::size_t SgrLength(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    char c = s[j];
    if (c == 'm') return j + 1 - i;
    if ((c < '0' || c > '9') && c != ';' && c != ':') return 0;
  }
  return 0;
}

namespace {

bool isAsciiPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

int codepointWidth(utf8proc_int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  return utf8proc_charwidth(cp);
}

}  // namespace

Cluster NextCluster(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Fast path: a printable ASCII character followed by ASCII (or the end) is a cluster of its
  // own; only a combining mark or the like could join it to what follows.
  if (isAsciiPrintable(c) && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    return {1, 1};
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto n = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(p + i, n - static_cast<utf8proc_ssize_t>(i), &cp);
  // A byte that is not UTF-8 shows as one replacement character.
  if (len <= 0) return {1, 1};
  if (cp < 0x20 || cp == 0x7f) return {static_cast<std::size_t>(len), 0};
  int width = codepointWidth(cp);
  std::size_t end = i + static_cast<std::size_t>(len);
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = cp;
  while (end < s.size()) {
    if (s[end] == '\x1b') break;
    utf8proc_int32_t next = 0;
    auto l = utf8proc_iterate(p + end, n - static_cast<utf8proc_ssize_t>(end), &next);
    if (l <= 0 || utf8proc_grapheme_break_stateful(prev, next, &state)) break;
    // An emoji presentation selector turns a narrow symbol into a two-cell picture.
    if (next == 0xFE0F) width = 2;
    if (width == 0) width = codepointWidth(next);
    prev = next;
    end += static_cast<std::size_t>(l);
  }
  return {end - i, width};
}

int StringWidth(std::string_view s) {
  int width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto sgr = SgrLength(s, i)) {
      i += sgr;
      continue;
    }
    auto cl = NextCluster(s, i);
    width += cl.width;
    i += cl.bytes;
  }
  return width;
}

std::string ClipToWidth(std::string_view line, int cells) {
  // No cluster takes more cells than it has bytes, so a line this short always fits.
  if (line.size() <= static_cast<std::size_t>(std::max(cells, 0))) return std::string(line);
  std::string out;
  out.reserve(line.size());
  bool styled = false;
  int width = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (auto sgr = SgrLength(line, i)) {
      auto seq = line.substr(i, sgr);
      out += seq;
      styled = seq != "\x1b[0m" && seq != "\x1b[m";
      i += sgr;
      continue;
    }
    auto cl = NextCluster(line, i);
    if (width + cl.width > cells) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    width += cl.width;
    out += line.substr(i, cl.bytes);
    i += cl.bytes;
  }
  return out;
}

}  // namespace zl::tui
