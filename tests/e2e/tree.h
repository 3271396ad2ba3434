// Fixture trees for end-to-end tests: build one, and compare two byte for byte with times and
// permission bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zl::testing {

// Writes `size` pseudo-random bytes (seeded, so reruns give the same file) with `mode` and a
// modification time of `mtime` Unix seconds.
void writeFile(const std::filesystem::path& p, std::uint64_t size, unsigned mode = 0644,
               std::int64_t mtime = 1600000000, std::uint32_t seed = 1);

// A tree with nested and empty directories, an empty file, runs of small files around large
// ones, and unusual modes.
void makeMixedTree(const std::filesystem::path& root, std::uint64_t largeSize = 3 << 20);

// Empty when `got` holds exactly what `want` holds (contents, file modes, file modification
// times, directories); otherwise the first difference.
std::string diffTrees(const std::filesystem::path& want, const std::filesystem::path& got);

}  // namespace zl::testing
