// Both ends of a transfer over a real socket pair, with real files in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/protocol.h"
#include "tests/support/temp_dir.h"
#include "transfer/errors.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/testing/socket_pair.h"

namespace zl::transfer {
namespace {

namespace fs = std::filesystem;
using net::ConnType;
using testing::makeSocketPair;

// Built once, on the first call, and shared by every sender and receiver in these tests, so both
// ends of each exchange present the same certificate; the dereference expects generation to
// succeed.
const state::TlsCertificate& cert() {
  static const state::TlsCertificate c = *state::GenerateCertificate();
  return c;
}

// Deterministic pseudo-random bytes: the same size and seed always give the same string, so tests
// check what arrived by building the expected contents again instead of keeping a copy. Each byte
// is the top 8 bits of a 32-bit linear congruential state, and unsigned wrap-around is well
// defined.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The multiplier is odd, so distinct seeds give distinct starting states; pattern(300000, 2) and
  // pattern(300000, 99) therefore differ from the first byte on.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // The high byte is taken because the low bits of this kind of recurrence repeat with short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The file is created with its parents, truncated, filled, then given its mode and times. The
// stream is a temporary that is closed at the end of its statement, so no later write moves the
// mtime set below.
void writeFile(const fs::path& p, const std::string& data, unsigned perm = 0644,
               std::int64_t mtime = 1600000000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), perm);
  // Access and modification time both get the same whole second with zero nanoseconds;
  // expectSameTree compares only the seconds.
  timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// The whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file and directory below `src` exists below `dst` with the same bytes, time and mode.
void expectSameTree(const fs::path& src, const fs::path& dst) {
  // Counts regular files so that a source tree holding no files cannot pass without comparing
  // anything.
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
       ++it) {
    // Each entry is mapped to the same relative place below `dst`.
    const fs::path rel = fs::relative(it->path(), src);
    const fs::path out = dst / rel;
    // Directories, empty ones included, only need to exist on the other side.
    if (it->is_directory()) {
      EXPECT_TRUE(fs::is_directory(out)) << rel;
      continue;
    }
    ++files;
    // ASSERT leaves this function on failure, so contents, time and mode are not compared for an
    // entry that is missing.
    ASSERT_TRUE(fs::is_regular_file(out)) << rel;
    EXPECT_TRUE(slurp(it->path()) == slurp(out)) << rel;
    // Only the mtime seconds and the 0777 permission bits are compared; the mask drops the
    // file-type bits.
    struct stat a {
    }, b{};
    ::stat(it->path().c_str(), &a);
    ::stat(out.c_str(), &b);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << rel;
    // A finished file must not leave its `.partial` working file beside it.
    EXPECT_FALSE(fs::exists(out.string() + ".partial")) << rel;
  }
  EXPECT_GT(files, 0u);
}

// Collects log lines from callbacks that run on the sender thread and the receiver thread at once,
// so both adding and searching take the mutex. The callback captures `this`, so a Lines must
// outlive every object given its callback, which holds for the fixture members below.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  // True when any line contains `needle` as a substring, so tests can match the start of a line
  // whose tail varies.
  bool has(std::string_view needle) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Results of both ends of one exchange, filled by different threads and read only after the join.
struct Outcome {
  Result<void> sent;
  Result<void> received;
  std::uint64_t senderBytes = 0;  // what crossed the link from the sender
};

// Runs the sender on a new thread with one end of a fresh socket pair and the receiver on the
// calling thread with the other. The lambda holds its own shared_ptr to the sender end. The pair
// still owns that end after the join, so bytesWritten can be read afterwards.
Outcome exchange(SimpleSender& s, SimpleReceiver& r, ConnType type = ConnType::kDirect) {
  auto links = makeSocketPair();
  Outcome o;
  // `o` and the sender are captured by reference; the join below is what makes `o.sent` visible to
  // this thread.
  std::thread t([&o, &s, a = links.first, type] { o.sent = s.transfer(a, type); });
  o.received = r.receive(links.second, type);
  // The receiver's end goes away as its owner would drop it, so a sender still writing sees a
  // reset instead of waiting for its deadline.
  links.second.reset();
  // Joined only after the receiver's end is dropped, otherwise a sender still writing would block
  // until its deadline.
  t.join();
  // Counts everything the sender wrote, framing included, which is why tests bound it with some
  // slack above the payload.
  o.senderBytes = links.first->bytesWritten();
  return o;
}

// Each test gets a fresh temporary directory with a source tree under `src` and the receiver's
// output under `out`. Members are initialised in declaration order, so `tmp` exists before `src`
// and `out` are derived from it.
class Transfer : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void.
  // The hostnames set here are what the peer-hostname callbacks report at the other end.
  std::unique_ptr<SimpleSender> sender(const fs::path& path) {
    auto s = NewSimpleSender({path.string()}, cert(), {}, senderLog.fn());
    EXPECT_TRUE(s) << s.error().message();
    (*s)->SetLogCallback(senderLog.fn());
    (*s)->SetLocalHostname("alpha");
    return std::move(*s);
  }
  // Every receiver from the fixture writes below `out`, so all tests look for results there.
  std::unique_ptr<SimpleReceiver> receiver() {
    auto r = NewSimpleReceiver(cert(), out.string());
    EXPECT_TRUE(r) << r.error().message();
    (*r)->SetDiscoveryLogCallback(receiverLog.fn());
    (*r)->SetLocalHostname("beta");
    return std::move(*r);
  }

  zl::testing::TempDir tmp;
  fs::path src = tmp / "src";
  fs::path out = tmp / "out";
  Lines senderLog;
  Lines receiverLog;
};

// The tree holds 44 files: `zero`, `big.bin`, `mid.bin`, 40 files `s0` to `s39` of i*997 bytes (0
// to 38883) and `empty-file`. That count is the one both completion log lines must show, and it
// mixes empty directories, empty files, a read-only file and a 3 MiB file.
TEST_F(Transfer, TreeArrivesByteIdenticalWithTimesAndModes) {
  const fs::path root = src / "tree";
  fs::create_directories(root / "empty");
  fs::create_directories(root / "a" / "b" / "c" / "deeper-empty");
  writeFile(root / "zero", "", 0600, 1500000000);
  writeFile(root / "a" / "big.bin", pattern(3 << 20, 1), 0755, 1600000001);
  writeFile(root / "a" / "b" / "mid.bin", pattern(200000, 2), 0640, 1600000002);
  for (int i = 0; i < 40; ++i) {
    writeFile(root / "a" / "b" / "c" / ("s" + std::to_string(i)),
              pattern(static_cast<std::size_t>(i * 997), static_cast<std::uint32_t>(i)), 0644,
              1600000100 + i);
  }
  writeFile(root / "a" / "b" / "c" / "empty-file", "", 0444, 1600000200);

  auto s = sender(root);
  auto r = receiver();
  std::string senderPeer, receiverPeer;
  s->SetPeerHostnameCallback([&](const std::string& h) { senderPeer = h; });
  r->SetPeerHostnameCallback([&](const std::string& h) { receiverPeer = h; });
  // `lastTotal` starts at -1 so that a progress callback that never fires fails the check against
  // TotalSize.
  std::int64_t lastDone = 0, lastTotal = -1;
  r->SetProgressCallback([&](std::int64_t, std::int64_t, std::int64_t done, std::int64_t total, int,
                             int, const std::string&) {
    lastDone = done;
    lastTotal = total;
  });
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  ASSERT_TRUE(o.received) << o.received.error().message();
  expectSameTree(root, out / "tree");
  EXPECT_EQ(senderPeer, "beta");
  EXPECT_EQ(receiverPeer, "alpha");
  // The last progress report must have done equal to total, and both equal the bytes the sender
  // counted.
  EXPECT_EQ(lastDone, s->TotalSize());
  EXPECT_EQ(lastTotal, s->TotalSize());
  EXPECT_EQ(r->FilesReceived, s->FileCount());
  EXPECT_EQ(s->FilesSent, s->FileCount());
  EXPECT_EQ(s->BytesSent, s->TotalSize());
  EXPECT_TRUE(senderLog.has("✅ 传输完成: 44 文件"));
  EXPECT_TRUE(receiverLog.has("✅ 传输完成: 44 文件"));

  // A second exchange finds everything in place and moves no file data.
  s->resetTransferCounters();
  r->resetTransferCounters();
  std::vector<std::string> skipped;
  s->SetFileSkipCallback([&](const std::string& p, std::int64_t, int, int, const std::string& why) {
    skipped.push_back(p + ":" + why);
  });
  auto again = exchange(*s, *r);
  ASSERT_TRUE(again.sent && again.received);
  EXPECT_EQ(s->FilesSent, 0);
  EXPECT_EQ(s->FilesSkipped, s->FileCount());
  EXPECT_EQ(r->FilesSkipped, s->FileCount());
  // Only metadata may cross this time; `big.bin` alone is 3 MiB, so any file data would break the
  // 64 KiB bound.
  EXPECT_LT(again.senderBytes, 64u * 1024);
  // Each file is reported skipped exactly once; `big.bin` stands in for all of them with the
  // reason `exists`.
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(), "tree/a/big.bin:exists"), 1);
  EXPECT_EQ(skipped.size(), static_cast<std::size_t>(s->FileCount()));
}

// Names sort in scan order; `f%03d` and `g100`..`g169` have fixed widths so name order equals
// numeric order. The expected list works out as follows: the three 10000-byte files form one
// batch, while the lone 10000-byte `d_single` goes as an ordinary file. `f000`..`f499` fill a
// batch of 500, and the 501st (`f500`) goes alone. Of the 70 files of 65536 bytes, 64 make 4194304
// bytes (4 MiB) and the remaining 6 form a last batch. Files of 70000 bytes and more are streamed
// one by one.
TEST_F(Transfer, SmallFilesTravelInBatchesOfAtMost500FilesAnd4MiB) {
  // One flat directory, so the scan order is the name order.
  const fs::path root = src / "flat";
  writeFile(root / "a_big", pattern(100000, 1));
  for (const char* n : {"b1", "b2", "b3"}) writeFile(root / n, pattern(10000, 2));
  writeFile(root / "c_big", pattern(1 << 20, 3));
  writeFile(root / "d_single", pattern(10000, 4));
  writeFile(root / "e_big", pattern(100000, 5));
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    writeFile(root / name, pattern(100, static_cast<std::uint32_t>(i)));
  }
  writeFile(root / "fz_big", pattern(70000, 6));
  for (int i = 0; i < 70; ++i) {
    writeFile(root / ("g" + std::to_string(100 + i)),
              pattern(65536, static_cast<std::uint32_t>(i)));
  }

  auto s = sender(root);
  auto r = receiver();
  std::vector<std::string> events;
  s->SetFileStartCallback(
      [&](const std::string& p, std::int64_t, int, int) { events.push_back("file " + p); });
  s->SetProgressCallback([&](std::int64_t, std::int64_t, std::int64_t, std::int64_t, int, int,
                             const std::string& name) {
    // `rfind(prefix, 0) == 0` is a prefix test: only progress names starting with "batch " are
    // recorded next to the file-start events.
    if (name.rfind("batch ", 0) == 0) events.push_back(name);
  });
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  ASSERT_TRUE(o.received) << o.received.error().message();
  const std::vector<std::string> want = {
      "file flat/a_big", "batch 3 files",   "file flat/c_big", "file flat/d_single",
      "file flat/e_big", "batch 500 files", "file flat/f500",  "file flat/fz_big",
      "batch 64 files",  "batch 6 files"};
  EXPECT_EQ(events, want);
  expectSameTree(root, out / "flat");
}

// Four files exercise the receiver's choice per file. `same.bin` is skipped. `resume.bin`
// continues from a partial with the right bytes and time. A partial longer than its file, or one
// carrying another mtime, is discarded and the file sent whole.
TEST_F(Transfer, DecidesSkipResumeOrAcceptFromWhatIsOnDisk) {
  const fs::path root = src / "d";
  const std::string resume = pattern(3 << 20, 1);
  writeFile(root / "same.bin", pattern(300000, 2), 0644, 1600000000);
  writeFile(root / "resume.bin", resume, 0644, 1600000001);
  writeFile(root / "longpartial.bin", pattern(200000, 3), 0644, 1600000002);
  writeFile(root / "stale.bin", pattern(500000, 4), 0644, 1600000003);

  // Already there with the same size but other bytes: skipped all the same.
  writeFile(out / "d" / "same.bin", pattern(300000, 99));
  // The first MiB of this very version of the file.
  writeFile(out / "d" / "resume.bin.partial", resume.substr(0, 1 << 20), 0644, 1600000001);
  // Longer than the file: started over.
  writeFile(out / "d" / "longpartial.bin.partial", pattern(300000, 5), 0644, 1600000002);
  // Left by an older version of the file (another time): started over, never spliced.
  writeFile(out / "d" / "stale.bin.partial", pattern(100000, 6), 0644, 1500000000);

  auto s = sender(root);
  auto r = receiver();
  std::vector<std::string> skips;
  r->SetFileSkipCallback([&](const std::string& p, std::int64_t, int, int, const std::string& w) {
    skips.push_back(p + ":" + w);
  });
  // -1 marks that no progress for `resume.bin` has been seen yet, so only the first report is
  // kept.
  std::int64_t firstResumeProgress = -1;
  s->SetProgressCallback([&](std::int64_t item, std::int64_t, std::int64_t, std::int64_t, int, int,
                             const std::string& name) {
    if (name == "d/resume.bin" && firstResumeProgress < 0) firstResumeProgress = item;
  });
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  ASSERT_TRUE(o.received) << o.received.error().message();

  // The skip is decided without comparing contents, so the receiver's different 300000 bytes stay
  // in place.
  EXPECT_EQ(skips, std::vector<std::string>{"d/same.bin:exists"});
  EXPECT_EQ(slurp(out / "d" / "same.bin"), pattern(300000, 99));
  EXPECT_TRUE(slurp(out / "d" / "resume.bin") == resume);
  EXPECT_TRUE(slurp(out / "d" / "longpartial.bin") == pattern(200000, 3));
  EXPECT_TRUE(slurp(out / "d" / "stale.bin") == pattern(500000, 4));
  // Resuming at 1048576 bytes, the first progress report counts one more 1 MiB chunk: 1048576 +
  // 1048576 = 2097152.
  EXPECT_EQ(firstResumeProgress, (1 << 20) + (1 << 20));
  EXPECT_TRUE(receiverLog.has("  [v8] FileStart d/resume.bin → Resume (size=3145728)"));
  EXPECT_TRUE(receiverLog.has("  [v8] FileStart d/stale.bin → Accept (size=500000)"));
  EXPECT_TRUE(receiverLog.has("⏩ 续传 1.0 MB"));
  EXPECT_TRUE(senderLog.has("  [传输] 续传 d/resume.bin (从 1.00 MB)"));
  // Only the tail of resume.bin crossed the link, besides the two files started over.
  const std::uint64_t dataSent = (2u << 20) + 200000 + 500000;
  EXPECT_GT(o.senderBytes, dataSent);
  EXPECT_LT(o.senderBytes, dataSent + 16 * 1024);
}

// `out/docs` is a link to a directory outside the output directory, and the sender's root is
// `docs`, so every incoming path starts at that link. One case streams a file and the other sends
// a batch. Both must fail with a final error that names the path and leave `outside` empty.
TEST_F(Transfer, ALinkInsideTheOutputDirectoryNeverCarriesAWriteOutside) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;
    const char* error;
  };
  const Case cases[] = {
      {"streamed",
       {{"docs/passwd", 100000}},
       "receive file docs/passwd: path traversal detected: docs/passwd"},
      {"batched",
       {{"docs/a", 10}, {"docs/b", 20}},
       "write small file batch: path traversal detected: docs/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's link and output from affecting the other.
    zl::testing::TempDir t;
    for (const auto& [p, size] : c.files) writeFile(t / "src" / p, pattern(size, 1));
    fs::create_directories(t / "out");
    fs::create_directories(t / "outside");
    fs::create_directory_symlink(t / "outside", t / "out" / "docs");
    auto s = NewSimpleSender({(t / "src" / "docs").string()}, cert(), {}, senderLog.fn());
    ASSERT_TRUE(s);
    (*s)->SetLogCallback(senderLog.fn());
    auto r = NewSimpleReceiver(cert(), (t / "out").string());
    ASSERT_TRUE(r);
    (*r)->SetDiscoveryLogCallback(receiverLog.fn());
    auto o = exchange(**s, **r);
    // Refusing the path must fail the whole receive, not just skip the file.
    ASSERT_FALSE(o.received);
    EXPECT_EQ(o.received.error().message(), c.error);
    EXPECT_FALSE(isRetryableTransferError(o.received.error()));
    // The sender may be mid-stream when the link drops; it fails either way.
    EXPECT_FALSE(o.sent);
    EXPECT_TRUE(fs::is_empty(t / "outside"));
  }

  // A link at the final name is replaced, not written through.
  writeFile(src / "x" / "leaf", pattern(100000, 2));
  writeFile(tmp / "victim", "keep");
  fs::create_directories(out / "x");
  fs::create_symlink(tmp / "victim", out / "x" / "leaf");
  auto s = sender(src / "x");
  auto r = receiver();
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.received) << o.received.error().message();
  EXPECT_EQ(slurp(tmp / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "x" / "leaf"));
  EXPECT_TRUE(slurp(out / "x" / "leaf") == pattern(100000, 2));
}

// A 40 MiB file is cut off once the receiver has seen 10 MiB of it; both errors must be retryable.
// The second exchange must resume from the `.partial` and finish with the right mode.
TEST_F(Transfer, ACutLinkIsResumedFromThePartialFileOnTheNextExchange) {
  const std::string data = pattern(40 << 20, 7);
  writeFile(src / "big.bin", data, 0640, 1650000000);
  auto s = sender(src / "big.bin");
  auto r = receiver();
  // A raw pointer is captured because `r` is a unique_ptr owned by this test and outlives both
  // exchanges.
  SimpleReceiver* rp = r.get();
  r->SetProgressCallback([rp](std::int64_t item, std::int64_t, std::int64_t, std::int64_t, int, int,
                              const std::string&) {
    // Close is called from inside the receiver's own progress callback, so the cut happens
    // mid-file, after at least 10485760 bytes.
    if (item >= (10 << 20)) rp->Close();
  });
  auto first = exchange(*s, *r);
  ASSERT_FALSE(first.received);
  ASSERT_FALSE(first.sent);
  EXPECT_TRUE(isRetryableTransferError(first.received.error())) << first.received.error().message();
  EXPECT_TRUE(isRetryableTransferError(first.sent.error())) << first.sent.error().message();
  const auto partial = fs::file_size(out / "big.bin.partial");
  EXPECT_GE(partial, 10u << 20);
  EXPECT_FALSE(fs::exists(out / "big.bin"));

  // Cleared, or the second exchange would be cut again at 10 MiB.
  r->SetProgressCallback({});
  s->resetTransferCounters();
  r->resetTransferCounters();
  auto second = exchange(*s, *r);
  ASSERT_TRUE(second.sent) << second.sent.error().message();
  ASSERT_TRUE(second.received) << second.received.error().message();
  EXPECT_TRUE(slurp(out / "big.bin") == data);
  // Only the missing tail may cross, plus 64 KiB for framing and metadata.
  EXPECT_LT(second.senderBytes, data.size() - partial + 64 * 1024);
  EXPECT_EQ(fs::status(out / "big.bin").permissions(), static_cast<fs::perms>(0640));
}

// An unreadable file used to arrive as an empty file under its final name, with both ends
// reporting success. It is a failed file at both ends now; deleted files are still skipped.
TEST_F(Transfer, UnreadableFileIsAFailedFileNotAnEmptyOne) {
  // Two files go as ordinary files and the rest as a batch; in each group one is deleted and one
  // locked. The sender is created before the changes, so its file list still names all seven.
  const fs::path root = src / "v";
  writeFile(root / "a_gone.bin", pattern(100000, 1));
  writeFile(root / "b_locked.bin", pattern(100000, 2));
  writeFile(root / "c_ok.bin", pattern(100000, 3));
  writeFile(root / "d1", pattern(10, 4));
  writeFile(root / "d2_gone", pattern(10, 5));
  writeFile(root / "d3", pattern(10, 6));
  writeFile(root / "d4_locked", pattern(10, 7));
  // The directories must be traversable by the identity the sender thread switches to below.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::permissions(src, fs::perms(0755));
  auto s = sender(root);
  fs::remove(root / "a_gone.bin");
  fs::remove(root / "d2_gone");
  ::chmod((root / "b_locked.bin").c_str(), 0);
  ::chmod((root / "d4_locked").c_str(), 0);
  auto r = receiver();

  // Set up by hand instead of with exchange, because the sender thread must change its file-system
  // identity around the transfer.
  auto [a, b] = makeSocketPair();
  Result<void> sent;
  std::thread t([&sent, &s, a = a] {
    // This thread reads files as an unprivileged user, so the locked files are unreadable even
    // when the test runs as root. The change of file-system identity is per thread.
    const long previous = ::syscall(SYS_setfsuid, 65534);
    sent = s->transfer(a, ConnType::kLAN);
    ::syscall(SYS_setfsuid, previous);
  });
  auto received = r->receive(b, ConnType::kLAN);
  t.join();
  // Failed and skipped files do not fail the transfer as a whole at either end.
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(received) << received.error().message();

  EXPECT_TRUE(senderLog.has("\n  ⚠️ 跳过已删除的文件: v/a_gone.bin"));
  EXPECT_TRUE(senderLog.has("  ⚠️ 跳过无法访问的文件: v/b_locked.bin ("));
  EXPECT_TRUE(senderLog.has("  ⚠️ 批量跳过: v/d2_gone ("));
  EXPECT_TRUE(senderLog.has("  ⚠️ 批量跳过: v/d4_locked ("));
  EXPECT_TRUE(senderLog.has("  ⚠️ 跳过 2 个文件 (无权限/已删除):"));
  EXPECT_TRUE(senderLog.has("  ❌ 2 个文件发送失败 (无法读取或读取时已改变):"));
  // Only deleted files count as skipped; locked files count as failed, and the sent count is
  // `c_ok.bin`, `d1` and `d3`.
  EXPECT_EQ(s->FilesSkipped, 2);  // the two deleted files
  EXPECT_EQ(s->FilesSent, 3);
  EXPECT_EQ(s->FilesFailed, 2);
  EXPECT_EQ(s->FailedFilePaths(), (std::vector<std::string>{"v/b_locked.bin", "v/d4_locked"}));

  EXPECT_FALSE(fs::exists(out / "v" / "b_locked.bin"));
  EXPECT_FALSE(fs::exists(out / "v" / "b_locked.bin.partial"));
  EXPECT_FALSE(fs::exists(out / "v" / "d4_locked"));
  // Only the streamed locked file reaches the receiver, arriving with 0 of its 100000 bytes; the
  // locked batch file is left out at the sender.
  EXPECT_EQ(r->FilesFailed, 1);
  EXPECT_EQ(r->FailedFilePaths(), std::vector<std::string>{"v/b_locked.bin"});
  EXPECT_TRUE(receiverLog.has(
      "  [传输] ⚠️ 接收失败 v/b_locked.bin: size mismatch: expected 100000 "
      "bytes, got 0 (file "
      "changed or unreadable at the sender)"));
  EXPECT_TRUE(receiverLog.has("  ❌ 1 个文件接收失败:"));
  EXPECT_TRUE(slurp(out / "v" / "c_ok.bin") == pattern(100000, 3));
  EXPECT_TRUE(slurp(out / "v" / "d3") == pattern(10, 6));
  EXPECT_FALSE(fs::exists(out / "v" / "a_gone.bin"));
}

// A file that shrank or grew while it was read used to arrive at whatever length the reads
// reached, reported complete at both ends. The receiver drops it and the next file still comes.
TEST_F(Transfer, FileThatChangesSizeWhileSentIsDroppedNotStoredAtAnyLength) {
  // Once the sender reports 1 MiB of `a.bin`, the file is changed: cut from 40 MiB to 1 MiB, or
  // grown by 64 MiB past its 3 MiB. Either way the receiver must drop it, and `b.bin` after it
  // must still arrive.
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"truncated", 40 << 20, [](const fs::path& p) { EXPECT_EQ(::truncate(p.c_str(), 1 << 20), 0); }},
      {"grown", 3 << 20,
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << pattern(64 << 20, 9);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zl::testing::TempDir t;
    const fs::path root = t / "src" / "c";
    writeFile(root / "a.bin", pattern(c.size, 1));
    writeFile(root / "b.bin", pattern(200000, 2));
    auto s = NewSimpleSender({root.string()}, cert(), {}, senderLog.fn());
    ASSERT_TRUE(s);
    (*s)->SetLogCallback(senderLog.fn());
    // The flag makes the change happen once, on the first qualifying progress report.
    bool changed = false;
    (*s)->SetProgressCallback([&](std::int64_t done, std::int64_t, std::int64_t, std::int64_t, int,
                                  int, const std::string& name) {
      // The progress callback's first value is compared with 1 MiB before changing the file.
      if (name == "c/a.bin" && done >= (1 << 20) && !changed) {
        changed = true;
        c.change(root / "a.bin");
      }
    });
    auto r = NewSimpleReceiver(cert(), (t / "out").string());
    ASSERT_TRUE(r);
    (*r)->SetDiscoveryLogCallback(receiverLog.fn());
    auto o = exchange(**s, **r);
    ASSERT_TRUE(o.sent) << o.sent.error().message();
    ASSERT_TRUE(o.received) << o.received.error().message();
    EXPECT_FALSE(fs::exists(t / "out" / "c" / "a.bin"));
    EXPECT_FALSE(fs::exists(t / "out" / "c" / "a.bin.partial"));
    EXPECT_TRUE(slurp(t / "out" / "c" / "b.bin") == pattern(200000, 2));
    EXPECT_EQ((*r)->FailedFilePaths(), std::vector<std::string>{"c/a.bin"});
    EXPECT_EQ((*s)->FailedFilePaths(), std::vector<std::string>{"c/a.bin"});
    EXPECT_EQ((*r)->FilesReceived, 1);
    EXPECT_EQ((*s)->FilesSent, 1);
    EXPECT_TRUE(senderLog.has("  ⚠️ 文件在读取时已改变, 未完整发送: c/a.bin"));
    // A growing file is not followed far past its announced size.
    EXPECT_LT(o.senderBytes, c.size + (2u << 20) + 200000 + 64 * 1024);
  }
}

// Runs `body` on a thread of its own in a new mount namespace where `dir` is a tmpfs of `size`
// bytes; `resize` grows it. The mount vanishes with the thread. False when this machine does not
// allow it (no privilege).
bool withSmallDisk(const fs::path& dir, std::size_t size,
                   const std::function<void(const std::function<void(std::size_t)>&)>& body) {
  bool ok = false;
  std::thread t([&] {
    // Each step that fails leaves `ok` false so the caller can skip instead of failing.
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Makes every mount private first, so the tmpfs mounted next does not reach the parent
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string opts = "size=" + std::to_string(size);
    if (::mount("zl-test", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return;
    // Set before `body` runs, so failed assertions inside `body` are still reported as a run that
    // happened.
    ok = true;
    body([&dir](std::size_t bigger) {
      const std::string more = "size=" + std::to_string(bigger);
      // An ASSERT here returns only from this lambda, not from `body`.
      ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, more.c_str()), 0);
    });
    (void)::umount2(dir.c_str(), MNT_DETACH);
  });
  // The join makes `ok` and any results written by `body` visible to the caller.
  t.join();
  return ok;
}

// A full disk used to leave the .partial with a torn last chunk and another time, so the next
// attempt threw it away. It is cut back to whole chunks and resumed. The failure is final at
// both ends, whatever the file is called.
TEST_F(Transfer, DiskFullLeavesAPartialFileTheNextAttemptResumes) {
  // A 12 MiB file into a 6 MiB disk: the first receive must fail for lack of space, with a final
  // error, and leave a partial of whole 1 MiB chunks with the source's mtime. After the disk
  // grows, the second exchange must resume it.
  const std::string data = pattern(12 << 20, 3);
  writeFile(src / "EOF-notes.txt", data, 0644, 1650000000);
  fs::create_directories(out);
  const bool ran = withSmallDisk(out, 6 << 20, [&](const std::function<void(std::size_t)>& grow) {
    auto s = sender(src / "EOF-notes.txt");
    auto r = receiver();
    auto first = exchange(*s, *r);
    ASSERT_FALSE(first.received);
    EXPECT_EQ(first.received.error().message(), "receive file EOF-notes.txt: write " +
                                                    (out / "EOF-notes.txt.partial").string() +
                                                    ": no space left on device");
    EXPECT_FALSE(isRetryableTransferError(first.received.error()));
    // The sender reads the notice or, when it is still writing, meets the closed link first.
    ASSERT_FALSE(first.sent);
    // The receiver's own error must not be presented as a dropped peer.
    EXPECT_EQ(FriendlyError(first.received.error()).find("peer disconnected"), std::string::npos);

    // `st` keeps the partial's size for the bound on the second exchange's traffic.
    struct stat st {};
    ASSERT_EQ(::stat((out / "EOF-notes.txt.partial").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // The partial must hold whole chunks only, e.g. 5242880 bytes and not 6 MiB minus some torn
    // tail.
    EXPECT_EQ(st.st_size % (1 << 20), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);

    grow(64 << 20);
    s->resetTransferCounters();
    r->resetTransferCounters();
    auto second = exchange(*s, *r);
    ASSERT_TRUE(second.sent) << second.sent.error().message();
    ASSERT_TRUE(second.received) << second.received.error().message();
    // 12582912 is 12 << 20, the whole file announced again and resumed rather than accepted from
    // zero.
    EXPECT_TRUE(receiverLog.has("  [v8] FileStart EOF-notes.txt → Resume (size=12582912)"));
    EXPECT_TRUE(slurp(out / "EOF-notes.txt") == data);
    EXPECT_LT(second.senderBytes, data.size() - static_cast<std::size_t>(st.st_size) + 65536);
  });
  if (!ran) GTEST_SKIP() << "no privilege to mount a tmpfs in a new mount namespace";
}

// Twenty 50-byte files (`f10`..`f29`, two-digit names so name order is numeric) travel in one
// batch. `f17` cannot be written because a directory with content stands at its name, and the
// other 19 must still be written.
TEST_F(Transfer, OneUnwritableFileDoesNotStopItsBatch) {
  const fs::path root = src / "w";
  for (int i = 0; i < 20; ++i) writeFile(root / ("f" + std::to_string(i + 10)), pattern(50, 1));
  // A directory where a file should go cannot be written over.
  fs::create_directories(out / "w" / "f17" / "sub");
  auto s = sender(root);
  auto r = receiver();
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.received) << o.received.error().message();
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  EXPECT_EQ(r->FilesReceived, 19);
  // Bytes received count all 20 files, 20 * 50 = 1000, even though one was not written.
  EXPECT_EQ(r->BytesReceived, 20 * 50);
  EXPECT_TRUE(receiverLog.has("  [批量] ⚠️ 写入失败 w/f17: "));
  EXPECT_TRUE(receiverLog.has("  [批量] 1/20 文件写入失败 (已跳过)"));
  EXPECT_TRUE(slurp(out / "w" / "f18") == pattern(50, 1));
}

// A protected name must not be written, whether it arrives as a streamed file or in a batch, and
// the existing file keeps its contents.
TEST_F(Transfer, ProtectedFilesBesideTheProgramAreNeverOverwritten) {
  const fs::path root = src / "p";
  writeFile(root / "config.json", pattern(100000, 1));
  writeFile(root / "sub" / "CONFIG.JSON", pattern(20, 2));
  writeFile(root / "sub" / "other", pattern(30, 3));
  writeFile(out / "p" / "config.json", "keep");
  auto s = sender(root);
  auto r = receiver();
  r->SetProtectedFiles(buildProtectedFiles((out / "p" / "zephlark").string()));
  // The batch directory holds a protected name too.
  auto extra = buildProtectedFiles((out / "p" / "sub" / "zephlark").string());
  // The set given to the receiver is the union of the names protected beside both program paths,
  // covering `p` and `p/sub`.
  auto both = buildProtectedFiles((out / "p" / "zephlark").string());
  both.insert(extra.begin(), extra.end());
  r->SetProtectedFiles(both);
  auto o = exchange(*s, *r);
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  ASSERT_TRUE(o.received) << o.received.error().message();
  EXPECT_EQ(slurp(out / "p" / "config.json"), "keep");
  EXPECT_FALSE(fs::exists(out / "p" / "config.json.partial"));
  // The upper-case name in `sub` is refused too, so matching against the protected set ignores
  // case.
  EXPECT_FALSE(fs::exists(out / "p" / "sub" / "CONFIG.JSON"));
  EXPECT_TRUE(slurp(out / "p" / "sub" / "other") == pattern(30, 3));
  EXPECT_TRUE(receiverLog.has("  [保护] 跳过受保护文件: p/config.json"));
}

// A sender that speaks the protocol by hand, for what a well-behaved sender never sends.
class RawSender {
 public:
  // A 20-second deadline on the link, so a receiver that stops answering fails the test instead of
  // hanging it.
  explicit RawSender(std::shared_ptr<Stream> link) : link_(std::move(link)) {
    link_->SetDeadline(Deadline::after(std::chrono::seconds(20)));
  }
  // Announces the number of files and waits for the receiver's acknowledgement, which every later
  // message needs.
  void manifest(int files) {
    protocol::Manifest m;
    m.TotalFiles = files;
    ASSERT_TRUE(protocol::WriteManifest(*link_, m));
    ASSERT_TRUE(protocol::ReadManifestAck(*link_));
  }
  // FileStart, then the receiver's answer (or its error).
  Result<protocol::FileAck> start(const std::string& path, std::int64_t size) {
    // Time and mode are fixed; only path and size vary between tests.
    protocol::FileStart fs;
    fs.Path = path;
    fs.Size = size;
    fs.ModTime = 1600000000;
    fs.Permissions = 0644;
    // A failed write is returned as an error without waiting for an answer.
    if (auto w = protocol::WriteFileStart(*link_, fs); !w) return fail(w.error());
    return protocol::ReadFileAck(*link_);
  }
  // The receiver may have given up already; what it answers is checked by the caller.
  void data(const std::string& bytes, std::uint32_t crc) {
    (void)protocol::WriteFileData(
        *link_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    (void)protocol::WriteFileEnd(*link_, crc);
  }
  // The receiver's next message as an error text (its notice), or "" when it sent TransferAck.
  std::string finish() {
    (void)protocol::WriteTransferComplete(*link_, {});
    // Any reply other than TransferAck comes back as an error whose message is the receiver's
    // notice.
    auto ack = protocol::ReadTransferAck(*link_);
    return ack ? "" : ack.error().message();
  }
  Stream& link() { return *link_; }

 private:
  std::shared_ptr<Stream> link_;
};

// CRC-32 of the bytes, as the receiver computes it for FileEnd.
std::uint32_t crcOf(const std::string& s) {
  return protocol::crc32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Paths that climb out, use reserved characters or repeat separators are rewritten to a place
// below `out`. For example, `a/../../etc/passwd` is stored as `a/etc/passwd` and `x:y?.txt` as
// `x_y_.txt`. Paths made only of dots are refused, and one refused path in a batch refuses the
// whole batch.
TEST_F(Transfer, HostilePathsLandBelowTheOutputDirectoryOrAreRefused) {
  const std::pair<std::string, std::string> stored[] = {
      {"a/../../etc/passwd", "a/etc/passwd"},
      {"x:y?.txt", "x_y_.txt"},
      {"//a///b", "a/b"},
  };
  auto r = receiver();
  // One receiver serves several exchanges in turn, each over a fresh socket pair, with the
  // receiver on a thread and the raw sender here.
  for (const auto& [peerPath, where] : stored) {
    auto [a, b] = makeSocketPair();
    Result<void> got;
    std::thread t([&r, &got, b = b] { got = r->receive(b, ConnType::kDirect); });
    RawSender raw(a);
    raw.manifest(1);
    auto ack = raw.start(peerPath, 5);
    ASSERT_TRUE(ack) << ack.error().message();
    raw.data("hello", crcOf("hello"));
    EXPECT_EQ(raw.finish(), "");
    t.join();
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(slurp(out / where), "hello") << peerPath;
  }

  const std::string dots[] = {"../..", "./.", ".."};
  for (const auto& peerPath : dots) {
    auto [a, b] = makeSocketPair();
    Result<void> got;
    std::thread t([&r, &got, b = b] { got = r->receive(b, ConnType::kDirect); });
    RawSender raw(a);
    raw.manifest(1);
    auto ack = raw.start(peerPath, 5);
    // The FileStart is still acknowledged; the refusal comes later, as the error and as the notice
    // read by finish.
    ASSERT_TRUE(ack);
    raw.data("hello", crcOf("hello"));
    std::string notice = raw.finish();
    t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "receive file " + peerPath + ": path traversal detected: " + peerPath);
    // The notice carries the reason, not the names it concerns.
    EXPECT_EQ(notice, "receiver error: path traversal detected");
  }

  // In a batch one refused path refuses the whole batch before anything is written.
  auto [a, b] = makeSocketPair();
  Result<void> got;
  std::thread t([&r, &got, b = b] { got = r->receive(b, ConnType::kDirect); });
  RawSender raw(a);
  raw.manifest(2);
  protocol::SmallFileBatchEntry ok{"fine.txt", 2, 1600000000, 0644, {'o', 'k'}};
  protocol::SmallFileBatchEntry bad{"../..", 2, 1600000000, 0644, {'n', 'o'}};
  std::vector<protocol::SmallFileBatchEntry> batch{ok, bad};
  ASSERT_TRUE(protocol::WriteSmallFileBatch(raw.link(), batch));
  std::string notice = raw.finish();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "write small file batch: path traversal detected: ../..");
  // Nothing from the batch is written, not even the entry listed before the refused one.
  EXPECT_FALSE(fs::exists(out / "fine.txt"));
}

// Five bytes are sent with a value that is not their CRC (the right one is 3610a686). The receive
// fails with a final error, keeps the bytes in the `.partial` and never creates the final name.
TEST_F(Transfer, ChecksumMismatchKeepsThePartialFileAndIsFinal) {
  auto r = receiver();
  auto [a, b] = makeSocketPair();
  Result<void> got;
  std::thread t([&r, &got, b = b] { got = r->receive(b, ConnType::kDirect); });
  RawSender raw(a);
  raw.manifest(1);
  ASSERT_TRUE(raw.start("f.bin", 5));
  raw.data("hello", 0xdeadbeef);
  std::string notice = raw.finish();
  t.join();
  ASSERT_FALSE(got);
  const std::string want = "receive file f.bin: checksum mismatch: expected 3610a686, got deadbeef";
  EXPECT_EQ(got.error().message(), want);
  EXPECT_EQ(notice, "receiver error: checksum mismatch: expected 3610a686, got deadbeef");
  EXPECT_FALSE(isRetryableTransferError(got.error()));
  EXPECT_EQ(slurp(out / "f.bin.partial"), "hello");
  EXPECT_FALSE(fs::exists(out / "f.bin"));
}

// After a manifest of no files, a single byte 7 is written where a message type belongs; the
// receiver fails and sends the sender a notice carrying the same reason.
TEST_F(Transfer, UnexpectedMessagesEndTheTransferWithANoticeToTheSender) {
  auto r = receiver();
  auto [a, b] = makeSocketPair();
  Result<void> got;
  std::thread t([&r, &got, b = b] { got = r->receive(b, ConnType::kDirect); });
  RawSender raw(a);
  raw.manifest(0);
  const std::uint8_t seven = 7;
  ASSERT_TRUE(raw.link().Write(std::span(&seven, 1)));
  auto reply = protocol::ReadTransferAck(raw.link());
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected message type: 7");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "receiver error: unexpected message type: 7");
  EXPECT_TRUE(receiverLog.has("  [v8] 未知消息类型: 7"));
}

TEST_F(Transfer, CancellingEitherSideTellsThePeer) {
  // Each block uses its own cancellable context derived from this one.
  const Ctx background = Context::Background();
  writeFile(src / "big.bin", pattern(8 << 20, 1));
  {
    // The sender cancels on its first progress report, mid-file; the receiver learns of it from
    // the sender, and neither error is retryable.
    auto s = sender(src / "big.bin");
    auto r = receiver();
    auto ctx = Context::WithCancel(background);
    s->SetContext(ctx);
    s->SetProgressCallback([&ctx](std::int64_t, std::int64_t, std::int64_t, std::int64_t, int, int,
                                  const std::string&) { ctx->cancel(); });
    auto o = exchange(*s, *r);
    ASSERT_FALSE(o.sent);
    EXPECT_EQ(o.sent.error().message(), "send file big.bin: context canceled");
    EXPECT_FALSE(isRetryableTransferError(o.sent.error()));
    ASSERT_FALSE(o.received);
    EXPECT_EQ(o.received.error().message(), "receive file big.bin: sender cancelled");
    EXPECT_FALSE(isRetryableTransferError(o.received.error()));
  }
  {
    // Cancelled between two files: the sender is waiting for the next answer and reads why.
    writeFile(src / "two" / "a.bin", pattern(200000, 2));
    writeFile(src / "two" / "b.bin", pattern(200000, 3));
    auto s = sender(src / "two");
    auto r = receiver();
    auto ctx = Context::WithCancel(background);
    r->SetContext(ctx);
    // The receiver cancels right after finishing the first file; the sender, waiting for the
    // answer to the second FileStart, reads the reason.
    r->SetFileCompleteCallback(
        [&ctx](const std::string&, std::int64_t, int, int) { ctx->cancel(); });
    auto o = exchange(*s, *r);
    ASSERT_FALSE(o.received);
    EXPECT_EQ(o.received.error().message(), "context canceled");
    ASSERT_FALSE(o.sent);
    EXPECT_EQ(o.sent.error().message(), "read file ack two/b.bin: receiver cancelled");
    EXPECT_FALSE(isRetryableTransferError(o.sent.error()));
  }
}

// Reads everything the sender streams without ever acknowledging; returns the payload bytes
// seen before the sender went quiet for `quiet`, and whether FileEnd arrived.
std::pair<std::int64_t, bool> drainWithoutAcks(Stream& link, std::chrono::milliseconds quiet) {
  // Plays a receiver that answers the manifest and one FileStart, then only reads. The type byte
  // is read raw because readFileStartBody expects it consumed.
  protocol::Manifest m;
  EXPECT_TRUE(protocol::ReadManifest(link));
  EXPECT_TRUE(protocol::WriteManifestAck(link, {}));
  std::uint8_t type = 0;
  EXPECT_TRUE(readFull(link, std::span(&type, 1)));
  EXPECT_TRUE(protocol::readFileStartBody(link));
  EXPECT_TRUE(protocol::WriteFileAck(link, {}));
  std::int64_t payload = 0;
  std::vector<std::uint8_t> buf;
  // The deadline is set afresh before each message, so `quiet` is the longest gap between
  // messages, not a limit on the whole drain.
  for (;;) {
    link.SetReadDeadline(Deadline::after(quiet));
    auto t = protocol::ReadFileDataInto(link, buf);
    // A read error, normally the deadline passing, means the sender went quiet before FileEnd.
    if (!t) return {payload, false};
    if (*t != protocol::kMsgFileData) return {payload, *t == protocol::kMsgFileEnd};
    payload += static_cast<std::int64_t>(buf.size());
  }
}

// With no acknowledgements, a direct link sends 16777216 bytes of the 20 MiB file and then waits.
// A relay link sends all 20971520 bytes and FileEnd. The same sender serves both blocks.
TEST_F(Transfer, PacingStopsAfter16MiBOnDirectLinksButNotOnRelays) {
  writeFile(src / "big.bin", pattern(20 << 20, 1));
  auto s = sender(src / "big.bin");
  {
    auto [a, b] = makeSocketPair();
    Result<void> sent;
    std::thread t([&sent, &s, a = a] { sent = s->transfer(a, ConnType::kDirect); });
    auto [payload, ended] = drainWithoutAcks(*b, std::chrono::milliseconds(500));
    // The sender now waits for an acknowledgement; Close from this thread ends the wait at once.
    s->Close();
    t.join();
    EXPECT_EQ(payload, 16 << 20);
    EXPECT_FALSE(ended);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(),
              "send file big.bin: waiting for chunk ack: use of closed network connection");
  }
  {
    auto [a, b] = makeSocketPair();
    Result<void> sent;
    std::thread t([&sent, &s, a = a] { sent = s->transfer(a, ConnType::kRelay); });
    auto [payload, ended] = drainWithoutAcks(*b, std::chrono::milliseconds(5000));
    // Closing this end stops a sender that now waits for answers that will never come.
    b->Close();
    t.join();
    EXPECT_EQ(payload, 20 << 20);
    EXPECT_TRUE(ended);
  }
}

// Two streamed files (5 MiB and 3 MiB) with a batch of two between them, over a relay link. The
// sender must still get through, reporting its waits for confirmation: one for each streamed file
// and one with an empty path last.
TEST_F(Transfer, RelayLinksDrainTheAcknowledgementBacklog) {
  // Many acknowledgements pile up unread (one per MiB) before each reply the sender waits for.
  const fs::path root = src / "r";
  writeFile(root / "a.bin", pattern(5 << 20, 1));
  writeFile(root / "b1", pattern(60000, 2));
  writeFile(root / "b2", pattern(60000, 3));
  writeFile(root / "c.bin", pattern(3 << 20, 4));
  std::vector<std::string> waits;
  auto s = sender(root);
  s->SetWaitingConfirmCallback(
      [&waits](const std::string& p, std::int64_t) { waits.push_back(p); });
  auto r = receiver();
  auto o = exchange(*s, *r, ConnType::kRelay);
  ASSERT_TRUE(o.sent) << o.sent.error().message();
  ASSERT_TRUE(o.received) << o.received.error().message();
  expectSameTree(root, out / "r");
  EXPECT_EQ(waits, (std::vector<std::string>{"r/a.bin", "r/c.bin", ""}));
}

// An empty list is refused. A missing path is reported as typed, then by the name the stat call
// used, which starts with "/"; only that prefix is checked, since the rest depends on the working
// directory.
TEST(SimpleSender, ReportsBadPathsWithThePathAsTyped) {
  auto none = NewSimpleSender({}, cert());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no paths provided");
  auto missing = NewSimpleSender({"definitely/not/here"}, cert());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("stat path definitely/not/here: stat /", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace zl::transfer
