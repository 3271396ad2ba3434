/*
 * Edits a single-line value held as a vector of code points. Every key or paste goes through
 * insert or erase, which move cursor_. Then sync re-encodes value_ as UTF-8 and recomputes offset_
 * so the cursor stays within Width cells, and View draws from offset_ until Width is used.
 * Blinking is a chain of Tick commands whose messages carry the input's id and a tag. Bumping
 * blinkTag_ in BlinkCmd or Blur turns any tick in flight stale, so at most one chain keeps going.
 */
#include "tui/textinput.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

namespace zl::tui {

namespace {

constexpr auto kBlinkInterval = std::chrono::milliseconds(530);

struct BlinkMsg {
  int id;
  int tag;
};

// A process-wide atomic counter gives each input its own id, even across threads. Relaxed order is
// enough because only uniqueness matters.
int nextInputId() {
  static std::atomic<int> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// C0 controls, DEL and C1 controls have zero width and are stripped from all input.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto n = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(p + i, n - i, &cp);
    // An undecodable byte becomes U+FFFD and decoding resumes at the next byte, so malformed input
    // never stalls the loop.
    if (len <= 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += len;
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

int runeWidth(char32_t c) {
  if (isControl(c)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

bool isSpace(char32_t c) { return c == ' ' || c == 0x3000 || c == 0xA0; }

}  // namespace

TextInput::TextInput(ColorProfile profile) : profile_(profile), id_(nextInputId()) {}

int TextInput::width(int from, int to) const {
  int w = 0;
  for (int i = from; i < to; ++i) w += runeWidth(runes_[static_cast<std::size_t>(i)]);
  return w;
}

void TextInput::sync() {
  value_.clear();
  for (auto c : runes_) encode(c, value_);
  const int n = static_cast<int>(runes_.size());
  cursor_ = std::clamp(cursor_, 0, n);
  auto cursorCell = [this, n] {
    return cursor_ < n ? std::max(runeWidth(runes_[static_cast<std::size_t>(cursor_)]), 1) : 1;
  };
  // The whole value plus the end-of-line cursor cell fits, so nothing scrolls.
  if (width(0, n) + 1 <= Width) {
    offset_ = 0;
    return;
  }
  // Example: 60 digits, Width 50, cursor at 60. The first loop advances until 60 - offset + 1 no
  // longer exceeds 50, stopping at 11. The second loop checks width(10, 60) + 1 = 51 > 50 and
  // stays put, so the last 49 digits and the cursor cell show.
  offset_ = std::clamp(offset_, 0, cursor_);
  // The cursor stays in view...
  while (offset_ < cursor_ && width(offset_, cursor_) + cursorCell() > Width) ++offset_;
  // ...and no room is left empty at the right while text is hidden at the left.
  while (offset_ > 0 && width(offset_ - 1, n) + 1 <= Width) --offset_;
}

void TextInput::insert(std::string_view text) {
  auto add = decode(text);
  // Controls are removed before the limit applies, so an ESC in a paste is dropped while the
  // printable bytes after it stay.
  std::erase_if(add, isControl);
  // Room is clamped at 0 so a value already at or over CharLimit takes nothing. Example: 250
  // runes, limit 256, a 10-rune paste keeps only its first 6.
  const int room = std::max(CharLimit - static_cast<int>(runes_.size()), 0);
  if (static_cast<int>(add.size()) > room) add.resize(static_cast<std::size_t>(room));
  runes_.insert(runes_.begin() + cursor_, add.begin(), add.end());
  cursor_ += static_cast<int>(add.size());
}

void TextInput::erase(int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(runes_.size()));
  if (from >= to) return;
  runes_.erase(runes_.begin() + from, runes_.begin() + to);
  // A cursor after the range shifts left by the count removed. A cursor inside the range lands on
  // from, and a cursor before it stays.
  if (cursor_ > to) {
    cursor_ -= to - from;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* blink = std::any_cast<BlinkMsg>(&msg)) {
    // A tick from another input, from an older chain, or arriving after Blur returns no command,
    // which ends that chain.
    if (blink->id != id_ || blink->tag != blinkTag_ || !focused_) return {};
    // Right after an edit, the next tick keeps the cursor shown instead of turning it off at once.
    if (holdCursor_) {
      holdCursor_ = false;
      cursorOn_ = true;
    } else {
      cursorOn_ = !cursorOn_;
    }
    return BlinkCmd();
  }
  if (!focused_) return {};
  if (const auto* paste = std::any_cast<PasteMsg>(&msg)) {
    insert(paste->text);
  } else if (const auto* key = std::any_cast<KeyMsg>(&msg)) {
    const int n = static_cast<int>(runes_.size());
    const std::string& k = key->name;
    // Key text takes precedence over the name; only keys with empty text are matched by name.
    if (!key->text.empty()) {
      insert(key->text);
    } else if (k == "left" || k == "ctrl+b") {
      cursor_ = std::max(cursor_ - 1, 0);
    } else if (k == "right" || k == "ctrl+f") {
      cursor_ = std::min(cursor_ + 1, n);
    } else if (k == "home" || k == "ctrl+a") {
      cursor_ = 0;
    } else if (k == "end" || k == "ctrl+e") {
      cursor_ = n;
    } else if (k == "backspace" || k == "ctrl+h") {
      erase(cursor_ - 1, cursor_);
    } else if (k == "delete" || k == "ctrl+d") {
      erase(cursor_, cursor_ + 1);
    } else if (k == "ctrl+u") {
      erase(0, cursor_);
    } else if (k == "ctrl+k") {
      erase(cursor_, n);
    } else if (k == "ctrl+w" || k == "alt+backspace") {
      // Skips spaces before the cursor, then the word before them. Example: "foo bar  " with the
      // cursor at 9 gives from = 4, leaving "foo ".
      int from = cursor_;
      while (from > 0 && isSpace(runes_[static_cast<std::size_t>(from - 1)])) --from;
      while (from > 0 && !isSpace(runes_[static_cast<std::size_t>(from - 1)])) --from;
      erase(from, cursor_);
    } else {
      return {};
    }
  } else {
    return {};
  }
  // Every handled key resyncs and shows the cursor. No command is returned because the running
  // blink chain continues.
  sync();
  cursorOn_ = true;
  holdCursor_ = true;
  return {};
}

std::string TextInput::View() const {
  const Style cursor = Style(profile_).Reverse();
  const Style dim = Style(profile_).Foreground("240");
  const bool showCursor = focused_ && cursorOn_;
  std::string out = Prompt;
  // With an empty value the cursor sits on the placeholder's first code point; with no placeholder
  // a single blank cell holds it.
  if (runes_.empty()) {
    auto ph = decode(Placeholder);
    std::string first, rest;
    if (ph.empty()) {
      first = " ";
    } else {
      encode(ph[0], first);
      for (std::size_t i = 1; i < ph.size(); ++i) encode(ph[i], rest);
    }
    if (!showCursor) return out + dim.Render(first + rest);
    return out + cursor.Render(first) + dim.Render(rest);
  }
  const int n = static_cast<int>(runes_.size());
  int used = 0;
  for (int i = offset_; i < n; ++i) {
    const char32_t c = runes_[static_cast<std::size_t>(i)];
    used += runeWidth(c);
    // Cells are counted from offset_, and the first character that would exceed Width stops the
    // line.
    if (used > Width) break;
    std::string s;
    encode(c, s);
    out += (i == cursor_ && showCursor) ? cursor.Render(s) : s;
  }
  // A cursor past the last character gets a cell of its own, which sync leaves room for.
  if (cursor_ == n) out += showCursor ? cursor.Render(" ") : " ";
  return out;
}

Cmd TextInput::BlinkCmd() {
  const int id = id_;
  // Pre-increment makes this tag the only current one, so Update ignores ticks from any earlier
  // chain.
  const int tag = ++blinkTag_;
  return Tick(kBlinkInterval, [id, tag] { return Msg(BlinkMsg{id, tag}); });
}

Cmd TextInput::Focus() {
  focused_ = true;
  cursorOn_ = true;
  return BlinkCmd();
}

void TextInput::Blur() {
  focused_ = false;
  cursorOn_ = false;
  ++blinkTag_;  // the running blink chain ends at its next message
}

void TextInput::SetValue(std::string_view v) {
  runes_ = decode(v);
  std::erase_if(runes_, isControl);
  // The max keeps a negative CharLimit from reaching resize, giving an empty value instead.
  if (static_cast<int>(runes_.size()) > CharLimit) {
    runes_.resize(static_cast<std::size_t>(std::max(CharLimit, 0)));
  }
  cursor_ = static_cast<int>(runes_.size());
  sync();
}

void TextInput::Reset() {
  runes_.clear();
  cursor_ = 0;
  offset_ = 0;
  sync();
}

}  // namespace zl::tui
