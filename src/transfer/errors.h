// The failure rules both transfer ends share: whether a failure is worth a new attempt, how it
// is worded for the user, and the notice sent to the peer before the link is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace zl::transfer {

// True for failures that look like a lost connection (end of stream, reset, broken pipe,
// timeouts, a closed link, "peer disconnected", refused). Never for no error, a cancelled or
// expired context (even wrapped in other text), or texts with "cancelled", "canceled",
// "checksum mismatch" or "path traversal".
bool isRetryableTransferError(const std::optional<Error>& err);

// The user-facing wording of a failure: "peer disconnected", "connection reset by peer (peer
// may have exited)", "connection lost (peer may have exited)", "connection timed out (network
// may be down)", "connection closed", "connection refused", or the text unchanged. Empty for
// no error.
std::string FriendlyError(const std::optional<Error>& err);

// Best effort: sends the peer an error message with `reason` under a 2 s write deadline.
// Never fails; the caller closes the link right after.
void notifyPeerDisconnect(Stream* conn, std::string_view reason);

// After a notice, reads and drops what the peer still sends until it closes the link, a read
// fails, or `limit` passes. Closing a socket with unread data in it resets the link, and the
// reset can destroy the notice before the peer has read it (a peer in the middle of sending
// reads only now and then).
void drainUntilPeerCloses(Stream& conn, std::chrono::milliseconds limit);

}  // namespace zl::transfer
