/*
 * Tests scanPathSimple on real temporary trees. The first builds thirty branches plus hidden
 * entries, file and directory links, a FIFO and a bound Unix socket, then checks
 * parent-before-child order, which entries are present, their metadata, the log lines and the last
 * progress report. The second covers a single file, an empty directory, a base that is not the
 * parent, and a missing path.
 */
#include "transfer/scan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/support/temp_dir.h"

namespace zl::transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileEntry;

// Writes `size` bytes, so each f.txt under d<i> has Size i.
void spit(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

std::map<std::string, FileEntry> byPath(const std::vector<FileEntry>& entries) {
  std::map<std::string, FileEntry> out;
  // emplace keeps the first entry for a path, and the expectation flags any path that appears
  // twice.
  for (const auto& e : entries) EXPECT_TRUE(out.emplace(e.Path, e).second) << "twice: " << e.Path;
  return out;
}

TEST(ScanPathSimple, WalksATreeKeepingParentsFirstAndLeavingOutWhatCannotBeSent) {
  zl::testing::TempDir tmp;
  const fs::path root = tmp / "root";
  // Enough directories that several walkers run at once.
  for (int i = 0; i < 30; ++i) {
    fs::path d = root / ("d" + std::to_string(i)) / "inner";
    fs::create_directories(d);
    spit(d / "f.txt", static_cast<std::size_t>(i));
    spit(d.parent_path() / "g.bin", 100);
  }
  fs::create_directories(root / "empty");
  fs::create_directories(root / ".hidden");
  spit(root / ".hidden" / "h", 7);
  ::chmod((root / "d0" / "g.bin").c_str(), 04751);  // set-user-ID is dropped
  fs::create_symlink(root / "nowhere", root / "dangling");
  // The link is followed, so it appears as a regular 100-byte file, not as a link.
  fs::create_symlink(root / "d1" / "g.bin", root / "filelink");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (root / "sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // Binding creates the socket file in the tree, which the scan must then leave out.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Links back up the tree would make the walk endless; they are skipped.
  fs::create_directory_symlink(root, root / "d2" / "inner" / "loop");
  // ".." resolves from d3 to root, an ancestor on the walk path, so this link and d2/inner/loop
  // give the two log lines checked below.
  fs::create_directory_symlink("..", root / "d3" / "parent");
  // A link to a directory beside the walk path is walked like a directory.
  fs::create_directory_symlink(root / "d4" / "inner", root / "d5" / "alias");

  std::vector<std::string> logs;
  std::mutex mu;
  std::vector<ScanProgress> reports;
  auto entries = scanPathSimple(
      root.string(), tmp.str(),
      [&](ScanProgress p) {
        std::lock_guard lock(mu);
        reports.push_back(p);
      },
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        logs.push_back(line);
      });
  ::close(sock);
  ASSERT_TRUE(entries) << entries.error().message();

  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().Path, "root");
  EXPECT_TRUE(entries->front().IsDir);
  // Every entry's directory came before it.
  std::map<std::string, std::size_t> pos;
  // Index of each path in the result, used to compare each entry's position with its parent's.
  for (std::size_t i = 0; i < entries->size(); ++i) pos[(*entries)[i].Path] = i;
  for (const auto& e : *entries) {
    auto slash = e.Path.rfind('/');
    // Only "root" itself has no slash; it has no parent in the list.
    if (slash == std::string::npos) continue;
    auto parent = pos.find(e.Path.substr(0, slash));
    ASSERT_NE(parent, pos.end()) << e.Path;
    EXPECT_LT(parent->second, pos[e.Path]) << e.Path;
  }

  auto all = byPath(*entries);
  // 1 + 120 + 3 + 1 + 2 = 127 entries. alias/f.txt comes from d4/inner, so its size is 4.
  EXPECT_EQ(all.size(), 1 + 30 * 4 + 3 + 1 + 2);  // root, 30x(d, inner, f, g), empty,
                                                  // .hidden, h, filelink, alias, alias/f.txt
  for (const char* gone :
       {"root/dangling", "root/fifo", "root/sock", "root/d2/inner/loop", "root/d3/parent"}) {
    EXPECT_EQ(all.count(gone), 0u) << gone;
  }
  EXPECT_EQ(all["root/d0/g.bin"].Permissions, 0751u);
  EXPECT_EQ(all["root/filelink"].Size, 100);
  EXPECT_FALSE(all["root/filelink"].IsDir);
  EXPECT_TRUE(all["root/d5/alias"].IsDir);
  EXPECT_EQ(all["root/d5/alias/f.txt"].Size, 4);
  EXPECT_EQ(all["root/empty"].Size, 0);
  EXPECT_EQ(all["root/.hidden/h"].Size, 7);
  EXPECT_EQ(logs.size(), 2u);

  std::int64_t bytes = 0;
  for (const auto& e : *entries) bytes += e.IsDir ? 0 : e.Size;
  ASSERT_FALSE(reports.empty());
  // The scanner counts every directory and regular file it emits, root included, so the final
  // TotalFiles equals the entry count.
  EXPECT_EQ(reports.back().TotalFiles, static_cast<std::int64_t>(entries->size()));
  EXPECT_EQ(reports.back().ScannedFiles, reports.back().TotalFiles);
  EXPECT_EQ(reports.back().TotalBytes, bytes);
  // The scanner never sets Phase, so the default value is what arrives.
  EXPECT_EQ(reports.back().Phase, "counting");
}

TEST(ScanPathSimple, SingleFilesAndEmptyDirectories) {
  zl::testing::TempDir tmp;
  spit(tmp / "one.txt", 5);
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "other" / "deep");
  int calls = 0;
  auto count = [&calls](ScanProgress) { ++calls; };

  auto file = scanPathSimple((tmp / "one.txt").string(), tmp.str(), count);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].Path, "one.txt");
  EXPECT_EQ((*file)[0].Size, 5);
  // A non-directory returns before any Scanner exists, so no report is made.
  EXPECT_EQ(calls, 0);

  ScanProgress last;
  auto dir =
      scanPathSimple((tmp / "empty").string(), tmp.str(), [&last](ScanProgress p) { last = p; });
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_EQ((*dir)[0].Path, "empty");
  // An empty directory still runs a Scanner, whose final report counts just the root.
  EXPECT_EQ(last.TotalFiles, 1);
  EXPECT_EQ(last.TotalBytes, 0);

  // Relative to a base that is not the parent: paths may climb out.
  auto climb = scanPathSimple((tmp / "other" / "deep").string(), (tmp / "empty").string(), {});
  ASSERT_TRUE(climb);
  // Both paths share only the temporary directory, so relPath climbs out of "empty" with "..".
  EXPECT_EQ((*climb)[0].Path, "../other/deep");

  auto missing = scanPathSimple((tmp / "nope").string(), tmp.str(), {});
  ASSERT_FALSE(missing);
  // Relies on the stat error's message containing the system's text for ENOENT.
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace zl::transfer
