// Scans a warm tree of about 100,000 entries with the sender's scanner and lists the same tree
// with `find -printf '%s %T@ %m\n'` (size, time and mode: what the scanner reads), alternating,
// and prints the best and median times of each and their ratio.
//
//   scan_bench [entries] [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/scan.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

// 10 groups of 100 directories, the files spread evenly over them; sizes without data blocks.
long makeTree(const fs::path& root, long entries) {
  // With the default 100,000 entries there are 1,011 directories and 98,989 files; 98,989 / 1,000
  // gives 98 files per directory, and the remainder of 989 puts a 99th file in each of the first
  // 989 directories.
  const int groups = 10, perGroup = 100;
  // The directories counted are the root, the 10 group directories and the 1,000 leaf directories,
  // all made by create_directories below.
  const long dirs = 1 + groups + groups * perGroup;
  // If fewer entries are asked for than there are directories, no files are made and the directory
  // count is still built in full.
  const long files = std::max(0L, entries - dirs);
  long made = 0;
  for (int g = 0; g < groups; ++g) {
    for (int d = 0; d < perGroup; ++d) {
      fs::path dir = root / ("g" + std::to_string(g)) / ("d" + std::to_string(d));
      fs::create_directories(dir);
      // The index g * perGroup + d runs from 0 to 999 across the leaf directories, so the leftover
      // files go one each to the lowest indexes.
      const long here =
          files / (groups * perGroup) + ((g * perGroup + d) < files % (groups * perGroup) ? 1 : 0);
      for (long f = 0; f < here; ++f) {
        std::string p = (dir / ("file-" + std::to_string(f) + ".dat")).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return -1;
        // The size is taken modulo 200,000 so it stays below 200,000 bytes; for example, file 3
        // gets 23,757 bytes.
        if (::ftruncate(fd, (f * 7919) % 200000) != 0) return -1;
        ::close(fd);
        ++made;
      }
    }
  }
  // Directories are counted as well, but main checks only whether the result is negative.
  return made + dirs;
}

double timeScan(const std::string& root, std::size_t& count) {
  auto t0 = std::chrono::steady_clock::now();
  // The progress callback does nothing, so the timed span holds only the scan and its own
  // bookkeeping.
  auto r = zl::transfer::scanPathSimple(root, fs::path(root).parent_path().string(),
                                        [](zl::transfer::ScanProgress) {});
  auto t1 = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  // Every call overwrites count, so main prints the size from the last timed scan.
  count = r->size();
  return Ms(t1 - t0).count();
}

double timeFind(const std::string& root) {
  // The doubled backslash leaves find a literal \n, which -printf turns into a newline; output
  // goes to /dev/null, so the time covers the shell, find's walk and its formatting.
  std::string cmd = "find '" + root + "' -printf '%s %T@ %m\\n' > /dev/null";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The element at size / 2 is taken, so 7 rounds give the 4th smallest and an even count gives
  // the upper of the two middle values.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so tmpl then names the
  // created directory.
  std::string tmpl = (fs::temp_directory_path() / "zl-scan-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  // The tree sits one level below the temporary directory, so removing tmpl at the end removes
  // everything built here.
  const fs::path root = fs::path(tmpl) / "tree";
  std::printf("building a tree of %ld entries in %s ...\n", entries, root.c_str());
  if (makeTree(root, entries) < 0) return 1;

  std::size_t count = 0;
  timeScan(root.string(), count);  // warm the caches for both
  timeFind(root.string());
  std::vector<double> scan, find;
  // Each round runs one scan and then one find, so a change in the machine's load affects both
  // alike.
  for (int i = 0; i < rounds; ++i) {
    scan.push_back(timeScan(root.string(), count));
    find.push_back(timeFind(root.string()));
  }
  const double scanBest = *std::min_element(scan.begin(), scan.end());
  const double findBest = *std::min_element(find.begin(), find.end());
  std::printf("entries scanned:         %zu\n", count);
  std::printf("scanPathSimple:          best %8.1f ms   median %8.1f ms\n", scanBest, median(scan));
  std::printf("find -printf size/time/mode: best %8.1f ms   median %8.1f ms\n", findBest,
              median(find));
  std::printf("ratio scan/find:         best %.2f   median %.2f   (target <= 1.00)\n",
              scanBest / findBest, median(scan) / median(find));
  // The error_code overload reports a failed removal in ec instead of throwing, and the result is
  // ignored.
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
