#include "transfer/errors.h"

#include <gtest/gtest.h>

#include "transfer/sanitize.h"

namespace zl::transfer {
namespace {

Error peer(const char* text) { return Error(ErrorKind::kPeer, text); }

TEST(IsRetryableTransferError, RetriesLostLinksButNeverCancellationOrBadData) {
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
      {Error(ErrorKind::kOther, "receive file a: checksum mismatch: expected 00000001, got 0"),
       false},
      {Error(ErrorKind::kOther, "path traversal detected: .."), false},
      {peer("sender error: connection timed out (network may be down)"), false},
      {Error(ErrorKind::kOther, "unexpected message type: 7"), false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(isRetryableTransferError(err), want) << (err ? err->message() : "no error");
  }
}

TEST(FriendlyError, WordsFailuresForPeople) {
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

TEST(PathHelpers, RelativeAndContainment) {
  EXPECT_EQ(relPath("/a/b", "/a/b/c"), "c");
  EXPECT_EQ(relPath("/a/b", "/a/x/y"), "../x/y");
  EXPECT_EQ(relPath("/", "/"), ".");
  EXPECT_EQ(cleanPath("/a/./b/../c//"), "/a/c");
  EXPECT_EQ(cleanPath("/../a"), "/a");
  EXPECT_TRUE(isStrictlyBelow("/out", "/out/a"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/out"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/outer/a"));
  EXPECT_FALSE(isStrictlyBelow("/out", "/out/../etc"));
}

}  // namespace
}  // namespace zl::transfer
