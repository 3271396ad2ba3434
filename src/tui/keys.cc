#include "tui/keys.h"

#include <termkey.h>
#include <utf8proc.h>

#include <cstdlib>
#include <optional>

namespace zl::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A paste beyond this is cut: nothing a terminal sends may grow memory without bound.
constexpr std::size_t kMaxPaste = 1 << 20;
// An escape sequence still unfinished after this many bytes is dropped.
constexpr std::size_t kMaxEscape = 64;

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
  // Read as a number: the library has been seen to leave values outside its enum here.
  switch (static_cast<int>(key.type)) {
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

namespace {

// One unit of input for the key library: a character, or an escape sequence with everything it
// takes. `keep` false means the bytes are dropped.
struct Unit {
  std::size_t len;
  bool keep;
};

// The unit at `i`, or nullopt when it is not finished within `in`.
std::optional<Unit> unitAt(std::string_view in, std::size_t i) {
  const auto c = static_cast<unsigned char>(in[i]);
  if (c < 0x80 && c != 0x1b) return Unit{1, true};
  if (c >= 0x80) {
    // Only whole UTF-8 characters go on: the library takes a stray 0x9b or 0x8f byte for an
    // 8-bit CSI or SS3 introducer.
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    std::size_t k = i + 1;
    while (k < in.size() && k < i + len && (static_cast<unsigned char>(in[k]) & 0xc0) == 0x80) {
      ++k;
    }
    if (k == in.size() && k < i + len && c >= 0xc2 && c <= 0xf4) return std::nullopt;
    utf8proc_int32_t cp = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data() + i);
    if (utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(k - i), &cp) ==
        static_cast<utf8proc_ssize_t>(len)) {
      return Unit{len, true};
    }
    return Unit{1, false};
  }
  if (i + 1 == in.size()) return std::nullopt;
  const char d = in[i + 1];
  if (d == '[') {
    // CSI: parameter bytes, then intermediate bytes, then one final byte.
    std::size_t j = i + 2;
    bool odd = false;  // private markers ("?", "<", "=", ">") or intermediates: no key has them
    while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3f) odd |= in[j++] >= 0x3c;
    const std::size_t params = j;
    while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2f) ++j;
    odd |= j > params;
    if (j == in.size()) {
      if (j - i < kMaxEscape) return std::nullopt;
      return Unit{j - i, false};
    }
    const auto f = static_cast<unsigned char>(in[j]);
    if (f >= 0x40 && f <= 0x7e) return Unit{j + 1 - i, !odd};
    return Unit{j - i, false};
  }
  if (d == 'O') {
    if (i + 2 == in.size()) return std::nullopt;
    const auto f = static_cast<unsigned char>(in[i + 2]);
    return f >= 0x40 && f <= 0x7e ? Unit{3, true} : Unit{2, false};
  }
  // ESC before anything else is alt with that unit; the ESC never goes on alone, or the
  // library would join it with whatever comes next.
  auto inner = unitAt(in, i + 1);
  if (!inner) return std::nullopt;
  return Unit{inner->len + 1, inner->keep};
}

}  // namespace

std::size_t filterEscapes(std::string_view in, std::string& out, bool final) {
  std::size_t i = 0;
  while (i < in.size()) {
    auto unit = unitAt(in, i);
    if (!unit) {
      if (!final) return i;
      // Taken as it stands: ESC alone is the escape key, and ESC [, ESC O and ESC ESC are
      // alt with a key; anything longer is an unfinished sequence and dropped.
      const auto rest = in.substr(i);
      if (rest == "\x1b" || rest == "\x1b[" || rest == "\x1bO" || rest == "\x1b\x1b") {
        out.append(rest);
      }
      return in.size();
    }
    if (unit->keep) out.append(in.substr(i, unit->len));
    i += unit->len;
  }
  return in.size();
}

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
  std::string safe;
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
    safe.clear();
    auto start = held_.find(kPasteStart);
    if (start != std::string::npos) {
      filterEscapes(std::string_view(held_).substr(0, start), safe, true);
      pushKeys(safe, out);
      // Keys cut short by the paste are taken as they stand.
      drainKeys(out, true);
      held_.erase(0, start + kPasteStart.size());
      inPaste_ = true;
      continue;
    }
    // An unfinished sequence at the end (perhaps the paste marker) waits for the next read.
    const auto used = filterEscapes(held_, safe, false);
    pushKeys(safe, out);
    held_.erase(0, used);
    return;
  }
}

void InputDecoder::Flush(std::vector<Msg>& out) {
  if (inPaste_) return;
  std::string safe;
  filterEscapes(held_, safe, true);
  held_.clear();
  pushKeys(safe, out);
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
  for (;;) {
    TermKeyKey key{};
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
