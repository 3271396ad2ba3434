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

}  // namespace

bool isRetryableTransferError(const std::optional<Error>& err) {
  if (!err) return false;
  if (chainHas(*err, ErrorKind::kCanceled)) return false;
  if (chainHas(*err, ErrorKind::kDeadlineExceeded)) return false;
  const std::string& text = err->message();
  if (containsAny(text, {"cancelled", "canceled", "checksum mismatch", "path traversal"})) {
    return false;
  }
  if (chainHas(*err, ErrorKind::kEof)) return true;
  return containsAny(text,
                     {"EOF", "connection reset", "broken pipe", "i/o timeout", "deadline exceeded",
                      "use of closed", "peer disconnected", "connection refused"});
}

std::string FriendlyError(const std::optional<Error>& err) {
  if (!err) return "";
  const std::string& text = err->message();
  if (containsAny(text, {"sender cancelled", "receiver cancelled"})) return text;
  if (chainHas(*err, ErrorKind::kEof) || containsAny(text, {"EOF"})) return "peer disconnected";
  if (containsAny(text, {"connection reset"})) {
    return "connection reset by peer (peer may have exited)";
  }
  if (containsAny(text, {"broken pipe"})) return "connection lost (peer may have exited)";
  if (containsAny(text, {"i/o timeout", "deadline exceeded"})) {
    return "connection timed out (network may be down)";
  }
  if (containsAny(text, {"use of closed"})) return "connection closed";
  if (containsAny(text, {"connection refused"})) return "connection refused";
  return text;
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
