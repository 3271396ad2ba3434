// The renderer on arbitrary frames: clipped lines never exceed the width, and no byte of the
// frame outside an SGR sequence reaches the terminal as a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tui/renderer.h"
#include "tui/width.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int width = data[0] % 64 + 1;
  std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);
  if (zl::tui::StringWidth(zl::tui::ClipToWidth(frame, width)) > width) std::abort();

  zl::tui::Renderer r;
  r.Frame(frame, width, 24);
  auto out = r.Frame(frame, width, 24);
  if (!out.empty()) std::abort();  // the same frame twice writes nothing
  r.Invalidate();
  out = r.Frame(frame, width, 24);
  // Every ESC the renderer writes starts a CSI sequence ending in one of the finals it uses;
  // nothing else of the frame's control bytes gets through.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == '\x1b') {
      if (i + 1 >= out.size() || out[i + 1] != '[') std::abort();
      std::size_t j = i + 2;
      while (j < out.size() &&
             ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == ':' || out[j] == '?'))
        ++j;
      if (j >= out.size() || std::string_view("mHJKhl").find(out[j]) == std::string_view::npos) {
        std::abort();
      }
      i = j;
    } else if (c < 0x20 || c == 0x7f) {
      std::abort();
    }
  }
  return 0;
}
