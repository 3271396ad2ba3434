#include "transfer/errors.h"

#include <initializer_list>

#include "protocol/peer_error.h"

namespace zl::transfer {
namespace {

bool chainHas(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->is(kind)) return true;
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

enum class Verdict { kRetry, kFinal, kByWords };

// What the kind alone says. Kinds are set where an error is made; only errors without a
// telling kind (a peer's notice, an error of another component) are judged by their words.
Verdict byKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof:
    case ErrorKind::kTimeout:
    case ErrorKind::kClosed:
    case ErrorKind::kRefused:
    case ErrorKind::kReset:
    case ErrorKind::kBrokenPipe:
      return Verdict::kRetry;
    case ErrorKind::kCanceled:
    case ErrorKind::kDeadlineExceeded:
    case ErrorKind::kNoSpace:
    case ErrorKind::kPermission:
    case ErrorKind::kChecksum:
    case ErrorKind::kPathTraversal:
    case ErrorKind::kNotExist:
      return Verdict::kFinal;
    case ErrorKind::kPeer:
    case ErrorKind::kOther:
      break;
  }
  return Verdict::kByWords;
}

// The words of a text that came from the peer, or of an error's own message without the names
// it mentions. A file called "EOF-notes.txt" never reaches these rules.
bool retryableByWords(std::string_view text) {
  if (containsAny(text, {"cancelled", "canceled", "checksum mismatch", "path traversal"})) {
    return false;
  }
  return containsAny(text,
                     {"EOF", "connection reset", "broken pipe", "i/o timeout", "deadline exceeded",
                      "use of closed", "peer disconnected", "connection refused"});
}

// The fixed wording of a lost link, from its kind or (for peer texts) its words; nullopt when
// the failure is worded by its own text.
std::optional<std::string> linkWording(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof:
      return "peer disconnected";
    case ErrorKind::kReset:
      return "connection reset by peer (peer may have exited)";
    case ErrorKind::kBrokenPipe:
      return "connection lost (peer may have exited)";
    case ErrorKind::kTimeout:
    case ErrorKind::kDeadlineExceeded:
      return "connection timed out (network may be down)";
    case ErrorKind::kClosed:
      return "connection closed";
    case ErrorKind::kRefused:
      return "connection refused";
    case ErrorKind::kPeer:
    case ErrorKind::kOther:
      break;
    default:
      return std::nullopt;
  }
  const std::string& text = err.reason();
  if (containsAny(text, {"sender cancelled", "receiver cancelled"})) return std::nullopt;
  if (containsAny(text, {"EOF"})) return "peer disconnected";
  if (containsAny(text, {"connection reset"})) {
    return "connection reset by peer (peer may have exited)";
  }
  if (containsAny(text, {"broken pipe"})) return "connection lost (peer may have exited)";
  if (containsAny(text, {"i/o timeout", "deadline exceeded"})) {
    return "connection timed out (network may be down)";
  }
  if (containsAny(text, {"use of closed"})) return "connection closed";
  if (containsAny(text, {"connection refused"})) return "connection refused";
  return std::nullopt;
}

}  // namespace

bool isRetryableTransferError(const std::optional<Error>& err) {
  if (!err) return false;
  // A cancelled or expired context is final whatever it was wrapped in.
  if (chainHas(*err, ErrorKind::kCanceled)) return false;
  if (chainHas(*err, ErrorKind::kDeadlineExceeded)) return false;
  switch (byKind(err->kind())) {
    case Verdict::kRetry:
      return true;
    case Verdict::kFinal:
      return false;
    case Verdict::kByWords:
      break;
  }
  return retryableByWords(err->reason());
}

std::string FriendlyError(const std::optional<Error>& err) {
  if (!err) return "";
  if (auto wording = linkWording(*err)) return *wording;
  return err->message();
}

std::string PeerNoticeWording(const Error& err) {
  if (auto wording = linkWording(err)) return *wording;
  return err.reason();
}

void notifyPeerDisconnect(Stream* conn, std::string_view reason) {
  if (conn == nullptr) return;
  conn->SetWriteDeadline(Deadline::after(std::chrono::seconds(2)));
  protocol::ErrorMsg msg;
  msg.Code = 1;
  msg.Message = std::string(reason);
  (void)protocol::WriteError(*conn, msg);
}

void drainUntilPeerCloses(Stream& conn, std::chrono::milliseconds limit) {
  conn.SetReadDeadline(Deadline::after(limit));
  std::uint8_t sink[65536];
  while (conn.Read(std::span(sink, sizeof sink))) {
  }
}

}  // namespace zl::transfer
