// The failure rules both transfer ends share: whether a failure is worth a new attempt, how it
// is worded for the user, and the notice sent to the peer before the link is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace zl::transfer {

// True for failures that look like a lost connection. Decided by the error's kind first: end
// of stream, reset (also a link aborted by the local stack), broken pipe, timeout, closed and
// refused are retried; a cancelled or expired context (even wrapped), no space, permission,
// checksum, path traversal and a missing file are not. Errors without a telling kind (a peer's
// notice, another component's error) are judged by the words of their reason, which never
// holds a file name: not with "cancelled", "canceled", "checksum mismatch" or "path
// traversal"; yes with "EOF", "connection reset", "broken pipe", "i/o timeout", "deadline
// exceeded", "use of closed", "peer disconnected" or "connection refused".
bool isRetryableTransferError(const std::optional<Error>& err);

// The user-facing wording of a failure, by the same kinds and words: "peer disconnected",
// "connection reset by peer (peer may have exited)", "connection lost (peer may have exited)",
// "connection timed out (network may be down)", "connection closed", "connection refused", or
// else the error's whole text. Empty for no error.
std::string FriendlyError(const std::optional<Error>& err);

// The wording sent to the peer in a notice: as FriendlyError, but an error worded by its own
// text gives its reason, without the local names (paths) it mentions. A peer that judges the
// notice by its words is thus never misled by a file's name.
std::string PeerNoticeWording(const Error& err);

// Best effort: sends the peer an error message with `reason` under a 2 s write deadline.
// Never fails; the caller closes the link right after.
void notifyPeerDisconnect(Stream* conn, std::string_view reason);

// After a notice, reads and drops what the peer still sends until it closes the link, a read
// fails, or `limit` passes. Closing a socket with unread data in it resets the link, and the
// reset can destroy the notice before the peer has read it (a peer in the middle of sending
// reads only now and then).
void drainUntilPeerCloses(Stream& conn, std::chrono::milliseconds limit);

}  // namespace zl::transfer
