#include "transfer/output_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "transfer/file_ops.h"

namespace zl::transfer {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(OutputDir, NeverResolvesThroughALinkInsideTheOutputDirectory) {
  zl::testing::TempDir tmp;
  fs::create_directories(tmp / "out" / "real");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "out" / "docs");
  fs::create_directory_symlink("../outside", tmp / "out" / "real" / "up");
  OutputDir out((tmp / "out").string());

  for (const char* rel : {"docs/passwd", "docs/new/passwd", "real/up/passwd"}) {
    auto at = out.locate(rel, true, rel);
    ASSERT_FALSE(at) << rel;
    EXPECT_EQ(at.error().message(), std::string("path traversal detected: ") + rel);
  }
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));

  // Missing directories are made, the root included.
  OutputDir fresh((tmp / "fresh" / "out").string());
  auto at = fresh.locate("a/b/c.txt", true, "a/b/c.txt");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_TRUE(fs::is_directory(tmp / "fresh" / "out" / "a" / "b"));
  EXPECT_EQ(at->path, (tmp / "fresh" / "out" / "a" / "b" / "c.txt").string());
}

TEST(FileOps, WritesReplaceALinkAtTheFinalNameInsteadOfFollowingIt) {
  zl::testing::TempDir tmp;
  fs::create_directories(tmp / "out");
  spit(tmp / "target", "secret");
  fs::create_symlink(tmp / "target", tmp / "out" / "leaf");
  OutputDir out((tmp / "out").string());
  auto at = out.locate("leaf", true, "leaf");
  ASSERT_TRUE(at);

  // A whole-file write refuses the link rather than writing through it.
  const std::uint8_t data[] = {'p', 'a', 'y'};
  auto wrote = fuseWriteFile(at->view(), data, 0644);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(slurp(tmp / "target"), "secret");

  // A rename replaces the link itself.
  spit(tmp / "out" / "leaf.partial", "payload");
  ASSERT_TRUE(fuseRename(at->sibling(".partial"), at->view()));
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / "leaf"));
  EXPECT_EQ(slurp(tmp / "out" / "leaf"), "payload");
  EXPECT_EQ(slurp(tmp / "target"), "secret");
}

TEST(FileOps, WholeFileWriteTruncatesExistingFilesAndSetsTheirMode) {
  zl::testing::TempDir tmp;
  spit(tmp / "f", "a much longer old content");
  ::chmod((tmp / "f").c_str(), 0600);
  OutputDir out(tmp.str());
  auto at = out.locate("f", false, "f");
  ASSERT_TRUE(at);
  const std::uint8_t data[] = {'n', 'e', 'w'};
  ASSERT_TRUE(fuseWriteFile(at->view(), data, 0751));
  EXPECT_EQ(slurp(tmp / "f"), "new");
  EXPECT_EQ(fs::status(tmp / "f").permissions(), static_cast<fs::perms>(0751));

  auto created = out.locate("g", false, "g");
  ASSERT_TRUE(fuseWriteFile(created->view(), {}, 0640));
  EXPECT_EQ(fs::file_size(tmp / "g"), 0u);
  EXPECT_EQ(fs::status(tmp / "g").permissions(), static_cast<fs::perms>(0640));
}

TEST(FileOps, RenameFallsBackToCopyAndReportsWhenEverythingFails) {
  zl::testing::TempDir tmp;
  OutputDir out(tmp.str());
  // The destination is a non-empty directory: rename and removal fail, the copy cannot open it.
  fs::create_directories(tmp / "dst" / "x");
  spit(tmp / "src", "data");
  auto src = out.locate("src", false, "src");
  auto dst = out.locate("dst", false, "dst");
  auto r = fuseRename(src->view(), dst->view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("copy-replace open dst: ", 0), 0u) << r.error().message();
  EXPECT_EQ(slurp(tmp / "src"), "data");

  // Copy-replace onto an existing file truncates it and removes the source.
  spit(tmp / "old", "old old old");
  auto old = out.locate("old", false, "old");
  ASSERT_TRUE(fuseCopyReplace(src->view(), old->view()));
  EXPECT_EQ(slurp(tmp / "old"), "data");
  EXPECT_FALSE(fs::exists(tmp / "src"));
}

}  // namespace
}  // namespace zl::transfer
