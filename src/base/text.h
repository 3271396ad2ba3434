// Text helpers for showing outside input on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zl {

// `s` with every control character (C0, DEL, and the C1 range encoded in UTF-8) shown as an
// escape ("\x1b", "\n", "\u009b"), so that a name from a peer cannot move the cursor, clear
// the screen or retitle the terminal. Other bytes pass unchanged.
std::string EscapeControl(std::string_view s);

// Text that came from outside (a peer, a relay, a LAN host, a file name): Sprintf shows it
// through EscapeControl whatever the conversion ("%s", "%v", "%-20s"), line breaks included, so
// it can never break or place a console line. File-system calls take `text` as it is.
struct OutsideText {
  std::string text;
};

}  // namespace zl
