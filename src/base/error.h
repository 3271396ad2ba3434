// Error values: a kind that code decides on, a text for people, and an optional cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zl {

enum class ErrorKind {
  kOther,
  kEof,               // clean end of stream: "EOF"
  kUnexpectedEof,     // stream ended inside a message: "unexpected EOF"
  kTimeout,           // a read/write/dial deadline passed: "... i/o timeout"
  kClosed,            // "use of closed network connection"
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kRefused,           // "connection refused"
  kReset,             // "connection reset by peer"
  kBrokenPipe,        // "broken pipe"
  kNotExist,          // a file or directory does not exist
  kPeer,              // a reason the peer sent us; the text is exactly the peer's words
  kNoSpace,           // the file system is full or over quota
  kPermission,        // access to a file was denied
  kChecksum,          // received data does not match its checksum
  kPathTraversal,     // a peer's path would leave the output directory
};

// An immutable error value. `wrap` builds a new head over an old error: the text becomes
// "prefix: cause text" and the kind stays the cause's kind, so callers can still ask
// "is this, or does it wrap, end-of-stream / cancellation / a deadline".
class Error {
 public:
  Error(ErrorKind kind, std::string message, int sysErrno = 0);
  // For a message that names something from outside the code (a path, an address): `reason`
  // is the same message without those names, the part that rules may look at.
  Error(ErrorKind kind, std::string message, std::string reason, int sysErrno);

  ErrorKind kind() const { return kind_; }
  // The whole text, outermost prefix first: "outer: inner: root".
  const std::string& message() const { return text_; }
  // The innermost error's own message without the names it mentions ("no space left on
  // device" for "write /out/a.txt: no space left on device"). A peer's reason stays whole.
  const std::string& reason() const { return reason_; }
  // The errno this error (or its innermost cause) came from, 0 when none.
  int sysErrno() const { return errno_; }
  // The wrapped error, or nullptr for a root error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const;
  bool is(ErrorKind k) const { return kind_ == k; }

  [[nodiscard]] Error wrap(std::string_view prefix) const;

 private:
  ErrorKind kind_;
  std::string text_;
  std::string reason_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Free form of Error::wrap: "prefix: <cause text>".
[[nodiscard]] Error wrap(std::string_view prefix, const Error& cause);

// Conventional texts for kinds that carry a fixed wording.
Error eofError();               // "EOF"
Error unexpectedEofError();     // "unexpected EOF"
Error canceledError();          // "context canceled"
Error deadlineExceededError();  // "context deadline exceeded"
Error closedError();            // "use of closed network connection"

// The lower-case description of an errno value ("no such file or directory",
// "connection reset by peer", "i/o timeout" for ETIMEDOUT/EAGAIN, ...).
std::string errnoText(int err);
// The kind an errno value maps to.
ErrorKind errnoKind(int err);
// A platform error in the conventional shape "<op> <subject>: <errno text>", for example
// "open /tmp/x: permission denied" or "read tcp 10.0.0.1:1->10.0.0.2:2: i/o timeout".
// An empty subject gives "<op>: <errno text>". Its reason is the errno text alone.
Error sysError(std::string_view op, std::string_view subject, int err);

}  // namespace zl
