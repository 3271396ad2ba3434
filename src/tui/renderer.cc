/*
 * Frame keeps two caches: the last frame's lines as given, and the escaped, clipped lines now on
 * screen. Each line is compared raw first; only on a difference is it cleaned and compared to what
 * is shown. Only changed lines are rewritten, each with a cursor move and erase-to-end, and rows
 * the new frame no longer has are erased. Any output is wrapped in synchronized-output begin and
 * end, and the result stays empty when nothing changed.
 */
#include "tui/renderer.h"

#include "base/text.h"
#include "tui/cells.h"
#include "tui/width.h"

namespace zl::tui {

namespace {

bool needsEscaping(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // 0xC2 followed by a byte below 0xA0 is the UTF-8 encoding of a C1 control, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

// `line` with every control character shown as text, except well-formed SGR sequences.
std::string sanitize(std::string_view line) {
  if (!needsEscaping(line)) return std::string(line);
  std::string out;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < line.size();) {
    // At an SGR the pending text is escaped and the sequence itself is kept verbatim.
    if (auto sgr = SgrLength(line, i)) {
      out += EscapeControl(line.substr(plain, i - plain));
      out += line.substr(i, sgr);
      i += sgr;
      plain = i;
    } else {
      ++i;
    }
  }
  out += EscapeControl(line.substr(plain));
  return out;
}

void moveTo(std::string& out, std::size_t row) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ";1H";
}

void appendLine(std::string& out, const std::string& line) {
  out += line;
  // A style left open must not colour the erased rest of the line.
  if (line.find('\x1b') != std::string::npos) out += "\x1b[0m";
  out += "\x1b[K";
}

}  // namespace

std::string Renderer::Frame(std::string_view frame, int width, int height) {
  // A change of size forces a full clear and redraw.
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;

  std::string out;
  auto begin = [&out] {
    // Adds the opener only once, before the first write.
    if (out.empty()) out += "\x1b[?2026h";
  };
  if (full_) {
    // Resets style, homes the cursor and clears; emptied caches make every line count as changed.
    out += "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J";
    raw_.clear();
    lines_.clear();
    full_ = false;
  }
  // Taken before the loop so rows past the new frame can be erased.
  const std::size_t shown = lines_.size();
  std::size_t n = 0;
  // A final "\n" ends the last line rather than starting an empty one.
  if (!frame.empty() && frame.back() == '\n') frame.remove_suffix(1);
  // A height of 0 or less means no row limit.
  for (std::size_t start = 0; height <= 0 || static_cast<int>(n) < height;) {
    const auto nl = frame.find('\n', start);
    const auto line = frame.substr(start, nl == std::string_view::npos ? nl : nl - start);
    const std::size_t i = n++;
    // Most lines are as they were last frame: nothing to escape, clip or compare.
    if (i >= raw_.size() || raw_[i] != line) {
      auto clean = sanitize(line);
      if (width > 0) clean = ClipToWidth(clean, width);
      if (i < raw_.size()) {
        raw_[i].assign(line);
      } else {
        raw_.emplace_back(line);
      }
      // A line whose raw text changed but looks the same once cleaned and clipped writes nothing,
      // such as a change past the width.
      if (i >= lines_.size() || lines_[i] != clean) {
        if (i < lines_.size()) {
          lines_[i] = std::move(clean);
        } else {
          lines_.push_back(std::move(clean));
        }
        begin();
        moveTo(out, i);
        appendLine(out, lines_[i]);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::size_t i = n; i < shown; ++i) {
    begin();
    moveTo(out, i);
    out += "\x1b[2K";
  }
  // Drops the cached rows that were just erased.
  raw_.resize(n);
  lines_.resize(n);
  if (!out.empty()) out += "\x1b[?2026l";
  return out;
}

void Renderer::Invalidate() {
  full_ = true;
  raw_.clear();
  lines_.clear();
}

}  // namespace zl::tui
