// Turns the bytes read from a terminal into key and paste events: bracketed pastes are cut out
// first, everything else goes through libtermkey.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"

typedef struct TermKey TermKey;  // NOLINT: the library's own spelling

namespace zl::tui {

class InputDecoder {
 public:
  InputDecoder();
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  // Appends the KeyMsg and PasteMsg events that `bytes` complete to `out`, in order.
  void Feed(std::string_view bytes, std::vector<Msg>& out);
  // True while bytes are held that may still become part of a longer sequence (a lone ESC).
  bool Pending() const;
  // How long to wait for more bytes before Flush.
  std::chrono::milliseconds WaitTime() const;
  // No more bytes came within WaitTime: what is held is taken as it stands (ESC → "esc").
  void Flush(std::vector<Msg>& out);

 private:
  void pushKeys(std::string_view bytes, std::vector<Msg>& out);
  void drainKeys(std::vector<Msg>& out, bool force);

  TermKey* tk_;
  std::string held_;   // outside a paste: an unfinished escape sequence
  std::string paste_;  // the paste so far
  bool inPaste_ = false;
  bool keyPending_ = false;  // libtermkey holds a partial sequence
};

// Copies `in` to `out` without the CSI sequences that libtermkey cannot take and no key uses:
// those with intermediate bytes (ESC [ " A makes it read out of bounds), with private markers
// (after ESC [ ? A it returns a key of no known type) and malformed ones. Returns how
// many bytes of `in` were used; an unfinished sequence at the end is left unless `final`.
std::size_t filterEscapes(std::string_view in, std::string& out, bool final);

// The text of a paste as it goes into an input: control characters removed, C1 included.
std::string CleanPaste(std::string_view text);

}  // namespace zl::tui
