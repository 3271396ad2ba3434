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
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;

  std::vector<std::string> lines;
  // A final "\n" ends the last line rather than starting an empty one.
  if (!frame.empty() && frame.back() == '\n') frame.remove_suffix(1);
  for (std::size_t start = 0; height <= 0 || static_cast<int>(lines.size()) < height;) {
    auto nl = frame.find('\n', start);
    auto line = frame.substr(start, nl == std::string_view::npos ? nl : nl - start);
    auto clean = sanitize(line);
    lines.push_back(width > 0 ? ClipToWidth(clean, width) : std::move(clean));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::string out;
  if (full_) {
    out += "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      moveTo(out, i);
      appendLine(out, lines[i]);
    }
    full_ = false;
  } else {
    for (std::size_t i = 0; i < lines.size() || i < lines_.size(); ++i) {
      if (i >= lines.size()) {
        if (out.empty()) out += "\x1b[?2026h";
        moveTo(out, i);
        out += "\x1b[2K";
      } else if (i >= lines_.size() || lines[i] != lines_[i]) {
        if (out.empty()) out += "\x1b[?2026h";
        moveTo(out, i);
        appendLine(out, lines[i]);
      }
    }
    if (out.empty()) {
      lines_ = std::move(lines);
      return out;
    }
  }
  out += "\x1b[?2026l";
  lines_ = std::move(lines);
  return out;
}

void Renderer::Invalidate() {
  full_ = true;
  lines_.clear();
}

}  // namespace zl::tui
