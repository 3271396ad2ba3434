// Turning a peer's path into a safe relative path below the output directory.
#pragma once

#include <string>
#include <string_view>

namespace zl::transfer {

// Replaces each of < > : " | ? * with "_". Every other character, the backslash included, stays.
std::string sanitizeWindowsPath(std::string_view path);

// sanitizeWindowsPath, then splits at "/", drops empty, "." and ".." elements and joins the
// rest with "/". The result is relative and may be empty (a path made only of dots).
std::string sanitizePath(std::string_view path);

// True when `target` lies strictly below `root`, compared element by element on the cleaned
// absolute forms ("/out" holds "/out/a" but not "/out" or "/outer/a").
bool isStrictlyBelow(std::string_view root, std::string_view target);

// Lexical clean-up of a path: collapses "//", drops "." and resolves ".." against the previous
// element ("/.." stays "/"). An empty path becomes ".".
std::string cleanPath(std::string_view path);

// `path` made absolute against the working directory, then cleaned.
std::string absPath(std::string_view path);

// The relative path from `base` to `target`, both absolute and clean, using ".." where needed;
// "." when they are equal.
std::string relPath(std::string_view base, std::string_view target);

// The parent directory of a clean absolute path ("/" for "/" and for "/a").
std::string parentDir(std::string_view path);

// The last element of a clean path.
std::string baseName(std::string_view path);

}  // namespace zl::transfer
