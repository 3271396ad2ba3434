/*
 * Tests the retry rule, the user and peer wordings of errors, and the path helpers that keep peer
 * paths below the output root. The cases hold to one rule: an error's kind decides wherever it has
 * a telling one. Words count only for peer notices and plain reasons, and a file name carried in a
 * wrapped message sways neither. The second test also checks that the notice we send, read back by
 * the peer as a "receiver error", gives the same retry verdict.
 */
#include "transfer/errors.h"

#include <gtest/gtest.h>

#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

// A kPeer error has no telling kind, so every verdict on it comes from its words.
Error peer(const char* text) { return Error(ErrorKind::kPeer, text); }

TEST(IsRetryableTransferError, RetriesLostLinksButNeverCancellationOrBadData) {
  // "sender error: connection timed out (network may be down)" is final: its text holds none of
  // the retry words ("i/o timeout" is one, "timed out" is not). "unexpected message type: 7" is
  // kOther with no listed word, so it is final too.
  const std::pair<std::optional<Error>, bool> cases[] = {
      {std::nullopt, false},
      {eofError().wrap("read manifest"), true},
      {Error(ErrorKind::kUnexpectedEof, "unexpected EOF"), true},
      {sysError("read", "tcp 1.2.3.4:1->5.6.7.8:2", ETIMEDOUT).wrap("read file ack x"), true},
      {sysError("write", "tcp", ECONNRESET), true},
      {sysError("write", "tcp", EPIPE), true},
      {closedError().wrap("read message type"), true},
      {peer("peer disconnected (failed to read details)"), true},
      {sysError("dial", "tcp", ECONNREFUSED), true},
      {peer("sender error: peer disconnected"), true},
      {canceledError(), false},
      {deadlineExceededError().wrap("send file a"), false},
      // A cancelled context is final even when the text also names a retryable failure.
      {canceledError().wrap("write: broken pipe"), false},
      {peer("sender cancelled"), false},
      {peer("receiver canceled"), false},
      {Error(ErrorKind::kChecksum, "checksum mismatch: expected 00000001, got 0")
           .wrap("receive file a"),
       false},
      {Error(ErrorKind::kPathTraversal, "path traversal detected: ..", "path traversal detected",
             0),
       false},
      {peer("receiver error: checksum mismatch: expected 00000001, got 00000002"), false},
      {peer("sender error: connection timed out (network may be down)"), false},
      {Error(ErrorKind::kOther, "unexpected message type: 7"), false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(isRetryableTransferError(err), want) << (err ? err->message() : "no error");
  }
}

// Local errors carry file names, and a name may hold any of the words the rules look for. The
// kind decides; the words count only in a peer's notice and in an error's own reason.
TEST(IsRetryableTransferError, FileNamesNeverDecideRetryOrWording) {
  struct Case {
    Error err;
    bool retry;
    std::string friendly;
    std::string notice;
  };
  // Each case wraps a file name holding a word the rules look for, and the kind alone gives the
  // verdict. ENOSPC with "EOF" in the name stays final, and ECONNRESET with "cancelled" in the
  // name is retried.
  const Case cases[] = {
      {sysError("write", "/out/EOF-notes.txt.partial", ENOSPC).wrap("receive file EOF-notes.txt"),
       false,
       "receive file EOF-notes.txt: write /out/EOF-notes.txt.partial: no space left on device",
       "no space left on device"},
      {sysError("read", "tcp 10.0.0.1:1->10.0.0.2:2", ECONNRESET)
           .wrap("receive file cancelled.mp4"),
       true, "connection reset by peer (peer may have exited)",
       "connection reset by peer (peer may have exited)"},
      {sysError("open", "/src/connection reset.txt", EACCES).wrap("send file connection reset.txt"),
       false, "send file connection reset.txt: open /src/connection reset.txt: permission denied",
       "permission denied"},
      {eofError().wrap("read file ack checksum mismatch.iso"), true, "peer disconnected",
       "peer disconnected"},
      {Error(ErrorKind::kChecksum, "checksum mismatch: expected 00000001, got 00000002")
           .wrap("receive file broken pipe EOF.bin"),
       false,
       "receive file broken pipe EOF.bin: checksum mismatch: expected 00000001, got 00000002",
       "checksum mismatch: expected 00000001, got 00000002"},
      // `ss -K` on a live link: the local stack aborts the connection.
      {sysError("read", "tcp 10.0.0.1:1->10.0.0.2:2", ECONNABORTED).wrap("read message type"), true,
       "connection reset by peer (peer may have exited)",
       "connection reset by peer (peer may have exited)"},
      {sysError("write", "/out/EOF", EDQUOT), false, "write /out/EOF: disk quota exceeded",
       "disk quota exceeded"},
      // A peer's notice is the peer's own words; it is wrapped in our prefixes with names.
      {peer("sender error: peer disconnected").wrap("receive file cancelled.mp4"), true,
       "receive file cancelled.mp4: sender error: peer disconnected",
       "sender error: peer disconnected"},
      {peer("receiver cancelled").wrap("read file ack EOF.txt"), false,
       "read file ack EOF.txt: receiver cancelled", "receiver cancelled"},
      {peer("receiver error: no space left on device").wrap("read file ack EOF.txt"), false,
       "read file ack EOF.txt: receiver error: no space left on device",
       "receiver error: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(isRetryableTransferError(c.err), c.retry);
    EXPECT_EQ(FriendlyError(c.err), c.friendly);
    // The notice drops the wrap prefixes, which carry the file names, and keeps the reason.
    EXPECT_EQ(PeerNoticeWording(c.err), c.notice);
    // What the peer makes of our notice agrees with what we made of the failure.
    EXPECT_EQ(isRetryableTransferError(peer(("receiver error: " + c.notice).c_str())), c.retry);
  }
}

TEST(FriendlyError, WordsFailuresForPeople) {
  // Link failures get a fixed wording from their kind whatever wraps them. A peer's cancel notice
  // keeps its own text, because the wording step passes over "sender cancelled" and "receiver
  // cancelled".
  const std::pair<std::optional<Error>, std::string> cases[] = {
      {std::nullopt, ""},
      {peer("receiver cancelled"), "receiver cancelled"},
      {peer("sender error: sender cancelled"), "sender error: sender cancelled"},
      {eofError().wrap("read message type"), "peer disconnected"},
      {Error(ErrorKind::kUnexpectedEof, "read file start: unexpected EOF"), "peer disconnected"},
      {sysError("read", "tcp", ECONNRESET), "connection reset by peer (peer may have exited)"},
      {sysError("write", "tcp", EPIPE), "connection lost (peer may have exited)"},
      {sysError("read", "tcp", ETIMEDOUT), "connection timed out (network may be down)"},
      {deadlineExceededError(), "connection timed out (network may be down)"},
      {closedError(), "connection closed"},
      {sysError("dial", "tcp", ECONNREFUSED), "connection refused"},
      {Error(ErrorKind::kOther, "unexpected message type: 7"), "unexpected message type: 7"},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(FriendlyError(err), want) << (err ? err->message() : "no error");
  }
}

TEST(SanitizePath, KeepsPeerPathsBelowTheRoot) {
  // The "." and ".." elements are dropped rather than resolved, so "a/../../etc/passwd" keeps "a"
  // and stays below the root. Leading and repeated slashes go, each of < > : " | ? * becomes "_",
  // and a backslash stays an ordinary character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/../../etc/passwd", "a/etc/passwd"},
      {"x:y?.txt", "x_y_.txt"},
      {"//a///b", "a/b"},
      {"a\\b", "a\\b"},
      {"<>:\"|?*", "_______"},
      {"./a/./b/", "a/b"},
      {"../..", ""},
      {".", ""},
      {"/etc/passwd", "etc/passwd"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizePath(in), want) << in;
}

// "/outer/a" shares the text prefix of "/out" but not the element, "/out/../etc" climbs out
// through "..", and "/out" itself is not strictly below itself.
TEST(PathHelpers, RelativeAndContainment) {
  EXPECT_EQ(relPath("/a/b", "/a/b/c"), "c");
  EXPECT_EQ(relPath("/a/b", "/a/x/y"), "../x/y");
  EXPECT_EQ(relPath("/", "/"), ".");
  // ".." above the root stays at the root, so "/../a" gives "/a".
  EXPECT_EQ(cleanPath("/a/./b/../c//"), "/a/c");
  EXPECT_EQ(cleanPath("/../a"), "/a");
  EXPECT_TRUE(isStrictlyBelow("/out", "/out/a"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/out"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/outer/a"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/out/../etc"));
}

}  // namespace
}  // namespace zl::transfer
