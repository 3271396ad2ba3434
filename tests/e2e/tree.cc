/*
 * Builds and compares the file trees that the end-to-end tests transfer. writeFile makes
 * reproducible files from a seed, a size, a mode and an mtime. makeMixedTree and seedSkipAndResume
 * use it, and cp, to lay out a source tree and a partly filled destination. diffTrees then walks
 * both trees with lstat and reports the first path whose kind, size, permission bits, mtime or
 * bytes differ, or any path that should not be there. pairingCodeOf reads the six-digit code from
 * a sender's plain output.
 */
#include "tests/e2e/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace zl::testing {

void writeFile(const fs::path& p, std::uint64_t size, unsigned mode, std::int64_t mtime,
               std::uint32_t seed) {
  // Parent directories are created first, so callers can write to deep paths directly.
  fs::create_directories(p.parent_path());
  // The same seed gives the same bytes; each rng() output is cut to its low byte.
  std::mt19937 rng(seed);
  std::vector<char> buf(1 << 16);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::uint64_t left = size;
  while (left > 0) {
    // Fills at most 64 KiB per pass; a size of 0 writes nothing and leaves an empty file.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng());
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Mode and times are set only after close, since flushing on close would otherwise update the
  // mtime again.
  out.close();
  ::chmod(p.c_str(), mode);
  // Access and modification times both get mtime, in whole seconds.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

void makeMixedTree(const fs::path& root, std::uint64_t largeSize) {
  fs::create_directories(root / "empty" / "deeper");
  // Gives one empty file, one large file and 33 files under docs, with mixed modes including
  // read-only 0444 and executable 0755.
  writeFile(root / "empty.txt", 0, 0644, 1500000000);
  writeFile(root / "big.bin", largeSize, 0640, 1600000001, 7);
  for (int i = 0; i < 30; ++i) {
    writeFile(root / "docs" / ("note" + std::to_string(i) + ".txt"),
              static_cast<std::uint64_t>(100 + i * 997), 0644, 1600000100 + i,
              static_cast<std::uint32_t>(i + 10));
  }
  writeFile(root / "docs" / "middle.bin", 200 * 1024, 0600, 1600000200, 99);
  writeFile(root / "docs" / "sub" / "a.sh", 700, 0755, 1600000300, 5);
  writeFile(root / "docs" / "sub" / "b.txt", 64 * 1024, 0444, 1600000301, 6);
}

namespace {

struct Node {
  bool dir = false;
  std::uintmax_t size = 0;
  unsigned mode = 0;
  std::int64_t mtime = 0;
};

std::map<std::string, Node> listTree(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // lstat does not follow symlinks, so a link is listed as itself.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node n;
    n.dir = S_ISDIR(st.st_mode);
    n.size = n.dir ? 0 : static_cast<std::uintmax_t>(st.st_size);
    // Only the permission bits are kept; the file-type bits are dropped.
    n.mode = st.st_mode & 0777;
    n.mtime = st.st_mtim.tv_sec;
    // Keys are paths relative to root, so trees under different roots are compared by key.
    out[fs::relative(it->path(), root).string()] = n;
  }
  return out;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Unequal read counts mean the lengths differ; two zero counts mean both files ended together.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

}  // namespace

// Returns "" when the trees match, otherwise the first difference as text, for example "size
// differs: t/big.bin 8388608 vs 4194304".
std::string diffTrees(const fs::path& want, const fs::path& got) {
  auto a = listTree(want);
  auto b = listTree(got);
  for (const auto& [rel, n] : a) {
    auto it = b.find(rel);
    if (it == b.end()) return "missing: " + rel;
    const Node& m = it->second;
    if (n.dir != m.dir) return "kind differs: " + rel;
    // Directories are compared only by kind, not by mode or mtime.
    if (n.dir) continue;
    if (n.size != m.size) {
      return "size differs: " + rel + " " + std::to_string(n.size) + " vs " +
             std::to_string(m.size);
    }
    if (n.mode != m.mode) return "mode differs: " + rel;
    if (n.mtime != m.mtime) return "mtime differs: " + rel;
    // Content is compared last, after the cheaper stat checks.
    if (!sameBytes(want / rel, got / rel)) return "content differs: " + rel;
  }
  // The second pass finds paths that exist only in got.
  for (const auto& [rel, n] : b) {
    if (!a.count(rel)) return "unexpected: " + rel;
  }
  return "";
}

bool seedSkipAndResume(const fs::path& srcTree, const fs::path& outTree) {
  fs::create_directories(outTree);
  // cp -a keeps modes and times, so the copied docs match the source exactly and are expected to
  // be skipped.
  if (RunProgram({"cp", "-a", (srcTree / "docs").string(), (outTree / "docs").string()}).status != 0) {
    return false;
  }
  fs::copy_file(srcTree / "big.bin", outTree / "big.bin.partial");
  // Cuts the copy to its first 4 MiB, which is half of the 8 MiB big.bin used in the tests.
  fs::resize_file(outTree / "big.bin.partial", 4 << 20);
  // 1600000001 is the mtime that makeMixedTree gives big.bin, so the partial carries the source
  // file's time.
  timespec times[2] = {{1600000001, 0}, {1600000001, 0}};
  return ::utimensat(AT_FDCWD, (outTree / "big.bin.partial").c_str(), times, 0) == 0;
}

std::string pairingCodeOf(Process& sender) {
  // Waits for the closing marker, then requires exactly six digits between >>> and <<<; returns ""
  // on timeout or when nothing matches.
  if (!sender.WaitForOutput(" <<<", std::chrono::seconds(20))) return "";
  std::smatch m;
  std::string out = sender.Out();
  if (!std::regex_search(out, m, std::regex(">>> ([0-9]{6}) <<<"))) return "";
  return m[1];
}

}  // namespace zl::testing
