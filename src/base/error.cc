/*
 * Builds and chains Error values, gives the fixed texts for common kinds, and turns errno values
 * into a lower-case text and an ErrorKind. sysError joins those two mappings into one error whose
 * reason is the errno text alone. wrap keeps the head's kind, reason and errno, so a wrapped chain
 * still answers the same kind checks as its innermost error.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zl {

Error::Error(ErrorKind kind, std::string message, int sysErrno)
    : kind_(kind), text_(std::move(message)), reason_(text_), errno_(sysErrno) {}

Error::Error(ErrorKind kind, std::string message, std::string reason, int sysErrno)
    : kind_(kind), text_(std::move(message)), reason_(std::move(reason)), errno_(sysErrno) {}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

Error Error::wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + text_.size());
  text.append(prefix).append(": ").append(text_);
  // The new head keeps this error's kind, reason and errno, so Error(kEof, "EOF").wrap("read
  // header") has the text "read header: EOF", kind kEof and reason "EOF".
  Error out(kind_, std::move(text), reason_, errno_);
  // The cause is a shared copy of this head, which still points to its own cause, so the whole
  // chain stays reachable from the new head.
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

Error wrap(std::string_view prefix, const Error& cause) { return cause.wrap(prefix); }

Error eofError() { return Error(ErrorKind::kEof, "EOF"); }
Error unexpectedEofError() { return Error(ErrorKind::kUnexpectedEof, "unexpected EOF"); }
Error canceledError() { return Error(ErrorKind::kCanceled, "context canceled"); }
Error deadlineExceededError() {
  return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
}
Error closedError() { return Error(ErrorKind::kClosed, "use of closed network connection"); }

std::string errnoText(int err) {
  switch (err) {
    case EAGAIN:
    case ETIMEDOUT:
      return "i/o timeout";
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ECONNREFUSED:
      return "connection refused";
    case ENOENT:
      return "no such file or directory";
    case EBADF:
      return "use of closed network connection";
    case ECONNABORTED:
      return "software caused connection abort";
    default:
      break;
  }
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers the first letter only when the second is not also upper-case: a text opening "No such
  // device" becomes "no such device", while one opening with two capitals keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorKind errnoKind(int err) {
  // EAGAIN and ETIMEDOUT both give kTimeout, matching the shared "i/o timeout" text, and EBADF
  // gives kClosed, matching closedError's wording.
  switch (err) {
    case EAGAIN:
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECONNRESET:
      return ErrorKind::kReset;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ENOENT:
      return ErrorKind::kNotExist;
    case EBADF:
      return ErrorKind::kClosed;
    // The local stack dropped the connection (a socket killed by the administrator, say): the
    // link is lost just as when the peer resets it.
    case ECONNABORTED:
      return ErrorKind::kReset;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kOther;
  }
}

// For example, op "write" with an empty subject and EPIPE gives "write: broken pipe" with kind
// kBrokenPipe.
Error sysError(std::string_view op, std::string_view subject, int err) {
  std::string text(op);
  if (!subject.empty()) text.append(" ").append(subject);
  std::string reason = errnoText(err);
  text.append(": ").append(reason);
  return Error(errnoKind(err), std::move(text), std::move(reason), err);
}

}  // namespace zl
