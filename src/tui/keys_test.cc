/*
 * Tests InputDecoder end to end. Each case feeds its byte chunks through `decode`, flushes, and
 * compares the events as strings. The cases cover key names, sequences split across reads,
 * bracketed paste, and the malformed CSI sequences and stray bytes that filterEscapes must drop
 * before libtermkey sees them.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

namespace zl::tui {
namespace {

// The events of `chunks` fed one after another, then flushed, as "key:<name>" and
// "paste:<text>".
std::vector<std::string> decode(std::initializer_list<std::string_view> chunks) {
  // A fresh decoder per call, so no held bytes carry over from one case to the next.
  InputDecoder dec;
  std::vector<Msg> msgs;
  for (auto c : chunks) dec.Feed(c, msgs);
  // Without the flush a lone trailing ESC would stay held and give no "esc" event.
  dec.Flush(msgs);
  std::vector<std::string> out;
  for (auto& m : msgs) {
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      // keyMsg sets text only for an unmodified character, and then it equals the name.
      EXPECT_TRUE(k->text.empty() || k->text == k->name) << k->name;
      out.push_back("key:" + k->name);
    } else if (auto* p = std::any_cast<PasteMsg>(&m)) {
      out.push_back("paste:" + p->text);
    }
  }
  return out;
}

TEST(InputDecoder, NamesKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"q", "q"},
      {"Q", "Q"},
      {"é", "é"},
      {" ", " "},
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x03", "ctrl+c"},
      {"\x01", "ctrl+a"},
      {"\x17", "ctrl+w"},
      {"\x1b", "esc"},
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[3~", "delete"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1bOP", "f1"},
      {"\x1b[15~", "f5"},
      {"\x1bx", "alt+x"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[Z", "shift+tab"},
  };
  for (auto [bytes, name] : cases) {
    EXPECT_EQ(decode({bytes}), std::vector<std::string>{"key:" + std::string(name)}) << name;
  }
}

TEST(InputDecoder, JoinsSequencesSplitAcrossReads) {
  // The lone ESC is held until "[A" completes it. Likewise the UTF-8 lead byte 0xc3 is held until
  // its continuation byte arrives.
  EXPECT_EQ(decode({"\x1b", "[A", "a"}), (std::vector<std::string>{"key:up", "key:a"}));
  EXPECT_EQ(decode({"\xc3", "\xa9"}), std::vector<std::string>{"key:é"});
}

TEST(InputDecoder, DeliversBracketedPasteAsOneEvent) {
  // The end marker is split across reads, so "\x1b[20" stays held as a possible marker tail.
  // CleanPaste removes ESC, CR, LF and the C1 pair 0xc2 0x9b, which leaves "he[lloworld".
  EXPECT_EQ(decode({"a\x1b[200~he\x1b[llo\r\nwo", "rld\xc2\x9b\x1b[20", "1~b"}),
            (std::vector<std::string>{"key:a", "paste:he[lloworld", "key:b"}));
  // The start marker itself is split across reads.
  EXPECT_EQ(decode({"\x1b[2", "00~q\x1b[201~"}), std::vector<std::string>{"paste:q"});
}

TEST(InputDecoder, CsiWithIntermediateBytesDoesNotCrashTheKeyLibrary) {
  // libtermkey reads out of bounds on these; they are dropped before it sees them.
  const std::vector<std::string> q = {"key:q"};
  EXPECT_EQ(decode({"\x1b[\"Aq"}), q);
  EXPECT_EQ(decode({"\x1b[", "\"A", "q"}), q);
  EXPECT_EQ(decode({"\x1b[1 $Bq"}), q);
  EXPECT_EQ(decode({"\x1b\x1b[\"A", "q"}), q);
  // 0x03 is not a final byte, so "\x1b[1" is dropped as malformed and 0x03 still reaches
  // libtermkey as ctrl+c.
  EXPECT_EQ(decode({"\x1b[1\x03q"}), (std::vector<std::string>{"key:ctrl+c", "key:q"}));
  // At flush the unfinished CSI is longer than "\x1b[", so it is dropped and no event results.
  EXPECT_EQ(decode({"\x1b[12;"}), std::vector<std::string>{});
}

TEST(InputDecoder, StrayC1ByteIsNotTakenForAnEightBitCsi) {
  // 0x9b cannot start a UTF-8 character, so unitAt drops it alone instead of letting libtermkey
  // read it as an 8-bit CSI.
  EXPECT_EQ(decode({"\x9b!Bq"}), (std::vector<std::string>{"key:!", "key:B", "key:q"}));
  EXPECT_EQ(decode({"\x8fPq"}), (std::vector<std::string>{"key:P", "key:q"}));
  // 0xe4 needs two continuation bytes but gets only 0x9b before '!'. Decoding fails, so 0xe4 is
  // dropped, and then 0x9b is dropped on its own.
  EXPECT_EQ(decode({"\xe4\x9b!Bq"}), (std::vector<std::string>{"key:!", "key:B", "key:q"}));
  // A dropped byte must not join an ESC before it with a CSI after it.
  EXPECT_EQ(decode({"\x1b", "\x9e", "[", "\".A", "q"}),
            (std::vector<std::string>{"key:[", "key:\"", "key:.", "key:A", "key:q"}));
  // A character split across reads is kept whole.
  EXPECT_EQ(decode({"\xc3", "\x9b", "q"}), (std::vector<std::string>{"key:Û", "key:q"}));
}

TEST(InputDecoder, CsiWithPrivateMarkerGivesNoKeyOfUnknownType) {
  // Each of these has a private marker, which sets `odd`, so the whole sequence is dropped; this
  // includes the SGR mouse report.
  for (std::string_view bytes : {"\x1b[?Aq", "\x1b[=Aq", "\x1b[>1cq", "\x1b[<0;1;1Mq"}) {
    EXPECT_EQ(decode({bytes}), std::vector<std::string>{"key:q"}) << bytes.substr(1);
  }
}

}  // namespace
}  // namespace zl::tui
