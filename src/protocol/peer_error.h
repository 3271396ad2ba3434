// The error message either side sends before giving up, how a reply reader turns an
// unexpected type byte into an error, and the skipping of stray chunk acknowledgements.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::protocol {

// Writes type 10, Code and Message in one write.
[[nodiscard]] Result<void> WriteError(Writer& out, const ErrorMsg& msg);
// Reads Code and Message; the type byte has been read already.
[[nodiscard]] Result<ErrorMsg> ReadError(Reader& in);

// The error a reply reader returns when it read `type` instead of the message it expected
// (`expectedName`, e.g. "FileAck"). Always returns an error:
//  - type 10: reads the rest of the peer's error message; the result has kind kPeer and the
//    text is exactly the peer's reason. When the rest cannot be read:
//    "peer disconnected (failed to read details)".
//  - any other type: "expected %s, got type %d"; the rest of that message is left unread.
[[nodiscard]] Error checkPeerError(std::uint8_t type, Reader& in, std::string_view expectedName);

// Reads type bytes, discarding every ChunkAck (type 25 and its i64), and returns the first
// other type byte. A read error ends the loop and is returned.
[[nodiscard]] Result<std::uint8_t> SkipChunkAcks(Reader& in);

}  // namespace zl::protocol
