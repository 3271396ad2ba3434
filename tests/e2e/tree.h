// Helpers the end-to-end tests share: fixture trees (build one, prepare a receiver's copy, compare
// two byte for byte with times and permission bits) and the pairing code a console sender prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/subprocess.h"

namespace zl::testing {

// Writes `size` pseudo-random bytes (seeded, so reruns give the same file) with `mode` and a
// modification time of `mtime` Unix seconds.
void writeFile(const std::filesystem::path& p, std::uint64_t size, unsigned mode = 0644,
               std::int64_t mtime = 1600000000, std::uint32_t seed = 1);

// A tree with nested and empty directories, an empty file, runs of small files around large
// ones, and unusual modes.
void makeMixedTree(const std::filesystem::path& root, std::uint64_t largeSize = 3 << 20);

// Gives the receiver's copy `outTree` of a makeMixedTree tree `srcTree` what a skip and a resume
// need: the docs directory whole, and big.bin as a .partial of its first 4 MiB of the same
// version. False when copying failed.
bool seedSkipAndResume(const std::filesystem::path& srcTree, const std::filesystem::path& outTree);

// The pairing code a console `send` prints (">>> 123456 <<<"), waiting up to 20 s for it; empty
// when none appears.
std::string pairingCodeOf(Process& sender);

// Empty when `got` holds exactly what `want` holds (contents, file modes, file modification
// times, directories); otherwise the first difference.
std::string diffTrees(const std::filesystem::path& want, const std::filesystem::path& got);

}  // namespace zl::testing
