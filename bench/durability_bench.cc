// Cost of making received files durable before the transfer is acknowledged: both ends of the
// engine over a loopback socket pair, writing into a directory on a real disk, once with the
// flush barrier (syncfs per batch and at the end) and once with it turned into a no-op.
//
//   durability_bench <work-dir-on-a-real-disk> [rounds]
//
// Trees: 10,000 files of 4 KiB; 200 files of 1 MiB beside 5,000 of 8 KiB. Rounds alternate
// between the two modes; each row shows the fastest round of each and their ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/testing/socket_pair.h"

namespace {

std::atomic<bool> gBarrier{true};
std::atomic<int> gSyncs{0};
std::atomic<double> gLastSyncSec{0};

}  // namespace

// The engine's flush barrier, intercepted: a real syncfs while gBarrier is set, nothing else.
extern "C" int syncfs(int fd) {
  gSyncs.fetch_add(1);
  if (!gBarrier.load()) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int r = static_cast<int>(::syscall(SYS_syncfs, fd));
  gLastSyncSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

namespace {

namespace fs = std::filesystem;

void quiet(const std::string&) {}

void makeTree(const fs::path& root, int files, std::size_t size, const char* prefix) {
  std::string data(size, 'x');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + size) % 26);
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / (std::string(prefix) + std::to_string(i / 500));
    fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << data;
  }
}

// One transfer of `src` into a fresh `out`; seconds.
double once(const zl::state::TlsCertificate& cert, const fs::path& src, const fs::path& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  {
    // Start from a clean file system: nothing earlier left to write back.
    zl::UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::syscall(SYS_syncfs, dir.get());
  }
  auto s = zl::transfer::NewSimpleSender({src.string()}, cert, {}, quiet);
  auto r = zl::transfer::NewSimpleReceiver(cert, out.string());
  if (!s || !r) std::exit(1);
  (*s)->SetLogCallback(quiet);
  (*r)->SetDiscoveryLogCallback(quiet);
  auto links = zl::transfer::testing::makeSocketPair();
  const auto t0 = std::chrono::steady_clock::now();
  zl::Result<void> sent;
  std::thread t(
      [&sent, &s, a = links.first] { sent = (*s)->transfer(a, zl::net::ConnType::kLAN); });
  auto got = (*r)->receive(links.second, zl::net::ConnType::kLAN);
  t.join();
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!sent || !got) {
    std::fprintf(stderr, "transfer failed: %s\n",
                 (!got ? got.error() : sent.error()).message().c_str());
    std::exit(1);
  }
  return sec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work-dir-on-a-real-disk> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::path(argv[1]) / "durability_bench";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto cert = zl::state::GenerateCertificate();
  if (!cert) return 1;

  struct Tree {
    const char* name;
    fs::path src;
  };
  const Tree trees[] = {{"10000 x 4 KiB", work / "small"},
                        {"200 x 1 MiB + 5000 x 8 KiB", work / "mixed"}};
  fs::remove_all(work);
  makeTree(trees[0].src, 10000, 4096, "d");
  makeTree(trees[1].src, 200, 1 << 20, "big");
  makeTree(trees[1].src, 5000, 8192, "small");

  double load[3] = {};
  if (getloadavg(load, 3) > 0)
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-28s %12s %12s %8s %8s %10s\n", "tree", "barrier s", "none s", "ratio", "syncfs",
              "last s");
  for (const auto& tree : trees) {
    double with = 1e9, without = 1e9;
    int syncs = 0;
    double last = 0;
    for (int i = 0; i < rounds; ++i) {
      gBarrier = true;
      gSyncs = 0;
      with = std::min(with, once(*cert, tree.src, work / "out"));
      syncs = gSyncs.load();
      last = gLastSyncSec.load();
      gBarrier = false;
      without = std::min(without, once(*cert, tree.src, work / "out"));
    }
    std::printf("%-28s %12.3f %12.3f %8.2f %8d %10.3f\n", tree.name, with, without, with / without,
                syncs, last);
  }
  fs::remove_all(work);
  return 0;
}
