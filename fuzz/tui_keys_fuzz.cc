// The key and paste decoder on arbitrary terminal input, fed in chunks of varying size: no
// crash, and a paste never carries a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tui/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  zl::tui::InputDecoder dec;
  std::vector<zl::tui::Msg> msgs;
  while (!bytes.empty()) {
    auto n = std::min(chunk, bytes.size());
    dec.Feed(bytes.substr(0, n), msgs);
    bytes.remove_prefix(n);
  }
  dec.Flush(msgs);
  for (auto& m : msgs) {
    if (auto* p = std::any_cast<zl::tui::PasteMsg>(&m)) {
      for (unsigned char c : p->text) {
        if (c < 0x20 || c == 0x7f) std::abort();
      }
    }
  }
  return 0;
}
