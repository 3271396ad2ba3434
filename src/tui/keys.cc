#include "tui/keys.h"

#include <termkey.h>

#include <cstdlib>

namespace zl::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A paste beyond this is cut: nothing a terminal sends may grow memory without bound.
constexpr std::size_t kMaxPaste = 1 << 20;

std::string symName(TermKeySym sym) {
  switch (sym) {
    case TERMKEY_SYM_ENTER:
      return "enter";
    case TERMKEY_SYM_ESCAPE:
      return "esc";
    case TERMKEY_SYM_TAB:
      return "tab";
    case TERMKEY_SYM_BACKSPACE:
      return "backspace";
    case TERMKEY_SYM_DEL:
      return "backspace";
    case TERMKEY_SYM_DELETE:
      return "delete";
    case TERMKEY_SYM_SPACE:
      return " ";
    case TERMKEY_SYM_UP:
      return "up";
    case TERMKEY_SYM_DOWN:
      return "down";
    case TERMKEY_SYM_LEFT:
      return "left";
    case TERMKEY_SYM_RIGHT:
      return "right";
    case TERMKEY_SYM_HOME:
      return "home";
    case TERMKEY_SYM_END:
      return "end";
    case TERMKEY_SYM_PAGEUP:
      return "pgup";
    case TERMKEY_SYM_PAGEDOWN:
      return "pgdown";
    case TERMKEY_SYM_INSERT:
      return "insert";
    default:
      return {};
  }
}

// The name of a key, or an empty name for events that are not keys (mouse, reports).
KeyMsg keyMsg(const TermKeyKey& key) {
  KeyMsg msg;
  std::string base;
  const bool ctrl = key.modifiers & TERMKEY_KEYMOD_CTRL;
  const bool alt = key.modifiers & TERMKEY_KEYMOD_ALT;
  const bool shift = key.modifiers & TERMKEY_KEYMOD_SHIFT;
  bool mods = true;
  switch (key.type) {
    case TERMKEY_TYPE_UNICODE:
      if (key.code.codepoint == ' ' && ctrl) {
        base = "@";
      } else {
        base = key.utf8;
      }
      // Shift is already in the character itself ("Q").
      if (!ctrl && !alt) {
        msg.name = base;
        msg.text = base;
        return msg;
      }
      mods = false;
      break;
    case TERMKEY_TYPE_KEYSYM:
      base = symName(key.code.sym);
      break;
    case TERMKEY_TYPE_FUNCTION:
      base = "f";
      base += std::to_string(key.code.number);
      break;
    default:
      return msg;
  }
  if (base.empty()) return msg;
  std::string name;
  if (alt) name += "alt+";
  if (ctrl) name += "ctrl+";
  if (shift && mods) name += "shift+";
  name += base;
  msg.name = std::move(name);
  return msg;
}

}  // namespace

std::string CleanPaste(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d < 0xa0) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

InputDecoder::InputDecoder() {
  const char* term = std::getenv("TERM");
  tk_ = termkey_new_abstract(term && *term ? term : "xterm", TERMKEY_FLAG_UTF8);
  if (!tk_) tk_ = termkey_new_abstract("xterm", TERMKEY_FLAG_UTF8);
  // Terminals send DEL for the backspace key.
  if (tk_) termkey_set_canonflags(tk_, termkey_get_canonflags(tk_) | TERMKEY_CANON_DELBS);
}

InputDecoder::~InputDecoder() {
  if (tk_) termkey_destroy(tk_);
}

bool InputDecoder::Pending() const { return !inPaste_ && (!held_.empty() || keyPending_); }

std::chrono::milliseconds InputDecoder::WaitTime() const {
  return std::chrono::milliseconds(tk_ ? termkey_get_waittime(tk_) : 50);
}

void InputDecoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  held_.append(bytes);
  for (;;) {
    if (inPaste_) {
      auto end = held_.find(kPasteEnd);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        const std::size_t keep = std::min(held_.size(), kPasteEnd.size() - 1);
        const std::size_t take = held_.size() - keep;
        paste_.append(held_, 0, std::min(take, kMaxPaste - std::min(kMaxPaste, paste_.size())));
        held_.erase(0, take);
        return;
      }
      paste_.append(held_, 0, std::min(end, kMaxPaste - std::min(kMaxPaste, paste_.size())));
      held_.erase(0, end + kPasteEnd.size());
      inPaste_ = false;
      out.emplace_back(PasteMsg{CleanPaste(paste_)});
      paste_.clear();
      continue;
    }
    auto start = held_.find(kPasteStart);
    if (start != std::string::npos) {
      pushKeys(std::string_view(held_).substr(0, start), out);
      // Keys cut short by the paste are taken as they stand.
      drainKeys(out, true);
      held_.erase(0, start + kPasteStart.size());
      inPaste_ = true;
      continue;
    }
    // Hold back a tail that may begin the paste marker.
    std::size_t keep = std::min(held_.size(), kPasteStart.size() - 1);
    while (keep > 0 && held_.compare(held_.size() - keep, keep, kPasteStart, 0, keep) != 0) {
      --keep;
    }
    pushKeys(std::string_view(held_).substr(0, held_.size() - keep), out);
    held_.erase(0, held_.size() - keep);
    return;
  }
}

void InputDecoder::Flush(std::vector<Msg>& out) {
  if (inPaste_) return;
  pushKeys(held_, out);
  held_.clear();
  drainKeys(out, true);
}

void InputDecoder::pushKeys(std::string_view bytes, std::vector<Msg>& out) {
  if (!tk_) return;
  while (!bytes.empty()) {
    std::size_t n = termkey_push_bytes(tk_, bytes.data(), bytes.size());
    if (n == static_cast<std::size_t>(-1) || n == 0) {
      // The buffer is full of an unfinished sequence: take it as it stands and go on.
      drainKeys(out, true);
      n = termkey_push_bytes(tk_, bytes.data(), bytes.size());
      if (n == static_cast<std::size_t>(-1) || n == 0) return;
    }
    bytes.remove_prefix(n);
    drainKeys(out, false);
  }
}

void InputDecoder::drainKeys(std::vector<Msg>& out, bool force) {
  TermKeyKey key;
  for (;;) {
    auto res = force ? termkey_getkey_force(tk_, &key) : termkey_getkey(tk_, &key);
    if (res != TERMKEY_RES_KEY) {
      keyPending_ = res == TERMKEY_RES_AGAIN;
      return;
    }
    auto msg = keyMsg(key);
    if (!msg.name.empty()) out.emplace_back(std::move(msg));
  }
}

}  // namespace zl::tui
