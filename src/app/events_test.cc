/*
 * Tests the event helpers: PutText names round-trip through an escaped dump, Rfc3339 formatting,
 * MachineCode precedence, ProgressPacer throttling and rate, and the console sanitizers
 * LogLineSafe, ConsoleSafe and OutsideText.
 */
#include "app/events.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"

namespace zl::app {
namespace {

using nlohmann::ordered_json;

// The decoded bytes never exceed the input length, so a buffer of b64.size() is enough. "YQ==",
// for example, decodes to three bytes, and the two '=' remove two of them, leaving one.
std::string unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes.
  if (b64.size() >= 1 && b64.back() == '=') out.pop_back();
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') out.pop_back();
  return out;
}

// Each name must come out as printable ASCII only and decode back to its exact bytes.
TEST(JsonEvents, NamesRoundTripToTheirBytes) {
  const std::string names[] = {"plain.txt",
                               "ev\x1b[2J\x1b]0;owned\x07il.bin",
                               "line\nbreak\rret\x7f",
                               "\xff\xfe-latin1-\xe9",
                               "中文/文件.txt",
                               "half\xe4\xb8",
                               std::string("nul\0inside", 10)};
  for (const auto& name : names) {
    ordered_json ev = JsonEvents::Make("file");
    PutText(ev, "path", name);
    const std::string line = ev.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int{c} << " in " << line;
    }
    auto back = nlohmann::json::parse(line);
    // For invalid UTF-8 the "path" field is lossy, so only the _b64 field can restore the original
    // bytes.
    const std::string got = back.contains("path_b64")
                                ? unbase64(back["path_b64"].get<std::string>())
                                : back["path"].get<std::string>();
    EXPECT_EQ(got, name) << line;
  }
}

TEST(JsonEvents, TimeIsRfc3339WithMilliseconds) {
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(1797438001123)};
  EXPECT_EQ(Rfc3339(t), "2026-12-16T16:20:01.123Z");
}

TEST(JsonEvents, MachineCodesComeFromKindsAndPeerWords) {
  struct Case {
    Error err;
    std::string_view code;
  };
  // The cases cover each layer of precedence in turn: a cancel in the chain, peer words, errno,
  // then kind.
  const Case cases[] = {
      {canceledError().wrap("accept connection"), "interrupted"},
      {Error(ErrorKind::kPeer, "sender error: sender cancelled"), "peer_cancelled"},
      {Error(ErrorKind::kPeer, "receiver error: checksum mismatch: expected 1, got 2"), "checksum"},
      {Error(ErrorKind::kPeer, "receiver error: path traversal detected: x"), "path_refused"},
      {Error(ErrorKind::kNotExist, "device with code 123456 not found").wrap("connect"),
       "not_found"},
      {sysError("read", "tcp a->b", ETIMEDOUT), "timeout"},
      {deadlineExceededError(), "timeout"},
      {sysError("write", "cancelled.mp4", ENOSPC), "no_space"},
      {sysError("open", "EOF-notes.txt", EACCES), "permission"},
      {unexpectedEofError().wrap("receive file cancelled.mp4"), "connection_lost"},
      // A file name is never read for the class.
      {Error(ErrorKind::kOther, "write checksum mismatch cancelled.txt: bad"), "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(MachineCode(c.err), c.code) << c.err.message();
}

TEST(JsonEvents, ProgressAtMostFourPerSecondWithARateOverTheLastSecond) {
  ProgressPacer pacer;
  ProgressPacer::Clock::time_point t0{};
  double rate = -1;
  int sent = 0;
  // One call every 50 ms with 1000 bytes per ms; only every fifth call is 250 ms past the last
  // accepted one.
  for (int ms = 0; ms <= 2000; ms += 50) {
    if (pacer.Due(ms * 1000, t0 + std::chrono::milliseconds(ms), rate)) ++sent;
  }
  EXPECT_EQ(sent, 9);  // 0, 250, ..., 2000 ms
  // At 2000 ms the base is the 1000 ms sample, so the rate is (2,000,000 − 1,000,000) / 1 s.
  EXPECT_NEAR(rate, 1000 * 1000, 1);
}

TEST(ConsoleSink, NoOutsideControlCharacterReachesTheTerminal) {
  const std::string hostile =
      "a\x1b[2J\x1b]0;t\x07\r\n\x7f\xc2\x9b"
      "b";
  // Our own line placement stays; everything else becomes visible escapes.
  EXPECT_EQ(LogLineSafe("\r\n  [v8] FileStart " + hostile),
            "\r\n  [v8] FileStart a\\x1b[2J\\x1b]0;t\\x07\\r\\n\\x7f\\u009bb");
  EXPECT_EQ(ConsoleSafe("\r  x " + hostile + "\n"),
            "\r  x a\\x1b[2J\\x1b]0;t\\x07\r\n\\x7f\\u009bb\n");
  EXPECT_EQ(Sprintf("name %s!", OutsideText{hostile}),
            "name a\\x1b[2J\\x1b]0;t\\x07\\r\\n\\x7f\\u009bb!");
}

}  // namespace
}  // namespace zl::app
