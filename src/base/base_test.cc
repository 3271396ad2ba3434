/*
 * Tests for the base library: error wrapping and the errno-to-kind mapping, Sprintf's extra verbs,
 * Context cancellation and deadlines served by one shared timer thread, BoundedQueue, readFull and
 * EscapeControl. The Context tests count pending timer entries and process threads to show that
 * deadlines share one queue.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/queue.h"
#include "base/text.h"

namespace zl {
namespace {

// Each wrap prefixes its text with ": " and keeps the root's kind; root() is the innermost error
// and cause() the error one level in.
TEST(Error, WrapKeepsKindAndChainsText) {
  Error root = sysError("read tcp 10.0.0.1:23000->10.0.0.2:41234", "", EAGAIN);
  EXPECT_EQ(root.message(), "read tcp 10.0.0.1:23000->10.0.0.2:41234: i/o timeout");
  Error outer = wrap("send manifest", root.wrap("write"));
  EXPECT_EQ(outer.message(),
            "send manifest: write: read tcp 10.0.0.1:23000->10.0.0.2:41234: i/o timeout");
  EXPECT_TRUE(outer.is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.root().message(), root.message());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "write: " + root.message());
}

// The message is the operation, one space, the subject, then the errno text. ECONNABORTED shares
// kReset with ECONNRESET; EIO falls through to kOther.
TEST(Error, PlatformErrorsUseConventionalWords) {
  const std::tuple<int, ErrorKind, const char*> cases[] = {
      {ECONNRESET, ErrorKind::kReset, "connection reset by peer"},
      {EPIPE, ErrorKind::kBrokenPipe, "broken pipe"},
      {ECONNREFUSED, ErrorKind::kRefused, "connection refused"},
      {ETIMEDOUT, ErrorKind::kTimeout, "i/o timeout"},
      {ENOENT, ErrorKind::kNotExist, "no such file or directory"},
      {EACCES, ErrorKind::kPermission, "permission denied"},
      {ENOSPC, ErrorKind::kNoSpace, "no space left on device"},
      {ECONNABORTED, ErrorKind::kReset, "software caused connection abort"},
      {EIO, ErrorKind::kOther, "input/output error"},
  };
  for (auto [err, kind, text] : cases) {
    Error e = sysError("open", "/x", err);
    EXPECT_EQ(e.kind(), kind) << text;
    EXPECT_EQ(e.message(), std::string("open /x: ") + text);
    // The reason leaves out the subject, which may be a name from outside.
    EXPECT_EQ(e.wrap("send file /x").reason(), text);
    EXPECT_EQ(e.sysErrno(), err);
  }
}

// %v prints a string vector in brackets separated by spaces, an empty one as "[]"; %w prints an
// error's message.
TEST(Sprintf, PrintsListsErrorsAndPrintfVerbs) {
  std::vector<std::string> relays{"a:1", "b:2"};
  EXPECT_EQ(Sprintf("  Relay servers: %v\n", relays), "  Relay servers: [a:1 b:2]\n");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("read manifest: %w", eofError()), "read manifest: EOF");
  EXPECT_EQ(Sprintf("%06d|%.2f MB|100%%|%s|%v", 42, 1.5, "x", 7), "000042|1.50 MB|100%|x|7");
}

// Cancelling the middle context reaches the grandchild and runs its callback exactly once, while
// the root stays live.
TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  int calls = 0;
  auto handle = grandchild->onDone([&calls] { ++calls; });
  EXPECT_FALSE(grandchild->done());
  EXPECT_FALSE(grandchild->err());
  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root->done());
}

// The middle context is a temporary; the grandchild's parent_ keeps it alive, so the child's
// cancel still passes through it.
TEST(Context, AChildOutlivesTheTemporaryParentItWasMadeFrom) {
  auto child = Context::WithCancel(Context::Background());
  EXPECT_FALSE(child->done());
  auto grandchild = Context::WithTimeout(Context::WithCancel(child), 1h);
  EXPECT_FALSE(grandchild->done());
  child->cancel();
  EXPECT_TRUE(grandchild->err()->is(ErrorKind::kCanceled));
}

// sleepFor returns false when the inherited deadline wakes it, long before 10s; a deadline already
// past marks the context done at creation.
TEST(Context, DeadlinePassesToChildrenAndWakesSleepers) {
  auto root = Context::Background();
  auto timed = Context::WithTimeout(root, 30ms);
  auto child = Context::WithCancel(timed);
  ASSERT_TRUE(child->deadline());
  EXPECT_FALSE(child->sleepFor(10s));
  EXPECT_TRUE(child->err()->is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(timed->err()->message(), "context deadline exceeded");
  auto already = Context::WithDeadline(root, Clock::now() - 1s);
  EXPECT_TRUE(already->done());
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// 51 entries: the parent's 1h plus 50 children whose earlier deadlines (10min + i seconds) each
// need their own.
TEST(Context, FiftyTimedChildrenDoNotStartAThreadEach) {
  const auto threadsBefore = threadCount();
  const auto pendingBefore = PendingContextDeadlines();
  auto root = Context::Background();
  auto parent = Context::WithTimeout(root, 1h);
  std::vector<Ctx> children;
  for (int i = 0; i < 50; ++i) {
    children.push_back(Context::WithTimeout(parent, 10min + std::chrono::seconds(i)));
  }
  EXPECT_LE(threadCount(), threadsBefore + 1);
  EXPECT_EQ(PendingContextDeadlines(), pendingBefore + 51);

  // Deadlines still pass, earliest first, whatever order they were made in.
  auto late = Context::WithTimeout(parent, 80ms);
  auto early = Context::WithTimeout(parent, 20ms);
  EXPECT_FALSE(early->sleepFor(10s));
  EXPECT_TRUE(early->err()->is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(late->done());
  EXPECT_FALSE(late->sleepFor(10s));
  EXPECT_TRUE(late->err()->is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(PendingContextDeadlines(), pendingBefore + 51);

  // Cancelling takes the entries out; so does dropping an unfinished context.
  children.pop_back();
  EXPECT_EQ(PendingContextDeadlines(), pendingBefore + 50);
  parent->cancel();
  EXPECT_EQ(PendingContextDeadlines(), pendingBefore);
  EXPECT_TRUE(children.front()->err()->is(ErrorKind::kCanceled));
  // A child that only inherits its parent's deadline needs no entry of its own.
  auto timed = Context::WithTimeout(root, 1h);
  auto inheriting = Context::WithCancel(timed);
  auto same = Context::WithTimeout(timed, 2h);
  EXPECT_EQ(PendingContextDeadlines(), pendingBefore + 1);
  EXPECT_LE(threadCount(), threadsBefore + 1);
}

// tryPush fails without blocking when full or closed; pop with a token returns nullopt once
// another thread cancels.
TEST(BoundedQueue, PopWakesOnCancellationAndTryPushRespectsCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);

  auto ctx = Context::Background();
  std::jthread canceller([&ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_EQ(q.pop(ctx->token()), std::nullopt);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
}

// A reader giving one byte per call supplies 3 of 4 bytes: truncation is "unexpected EOF", nothing
// at all is kEof, and exactly 3 succeeds across three reads.
TEST(ReadFull, DistinguishesCleanEndFromTruncation) {
  const std::vector<std::uint8_t> data{1, 2, 3};
  std::uint8_t buf[4];
  MemoryReader oneByOne(data, 1);
  auto partial = readFull(oneByOne, buf);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "unexpected EOF");
  MemoryReader empty(std::span<const std::uint8_t>{});
  EXPECT_TRUE(readFull(empty, buf).error().is(ErrorKind::kEof));
  MemoryReader exact(data, 1);
  EXPECT_TRUE(readFull(exact, std::span(buf, 3)));
  EXPECT_EQ(buf[2], 3);
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

TEST(EscapeControl, ShowsControlCharactersAndKeepsText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photos/猫.jpg", "photos/猫.jpg"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nnext\r\t", "line\\nnext\\r\\t"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"é", "é"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(EscapeControl(in), want) << in;
}

}  // namespace
}  // namespace zl
