// Field codecs shared by every message: strings and file entries read from and written to a
// byte stream. Read errors of the stream are returned unchanged, except that a stream ending
// inside a field (or, after `readString` has its length, inside the text) is "unexpected EOF".
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "protocol/types.h"

namespace zl::protocol {

// Writes the u16 length and the bytes in one write. Fails without writing when `text` is
// longer than kMaxStringLength ("string too long: %d bytes").
[[nodiscard]] Result<void> writeString(Writer& out, std::string_view text);
// Reads the u16 length, then exactly that many bytes. A stream that ends before the length
// gives the stream's own error (EOF at a clean end); one that ends inside the text gives
// "unexpected EOF".
[[nodiscard]] Result<std::string> readString(Reader& in);

// The five fields of `entry` in one write.
[[nodiscard]] Result<void> writeFileEntry(Writer& out, const FileEntry& entry);
// The five fields in order; the first failing field's error is returned as it is.
[[nodiscard]] Result<FileEntry> readFileEntry(Reader& in);

}  // namespace zl::protocol
