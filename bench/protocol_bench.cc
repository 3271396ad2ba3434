// Throughput of the wire codecs on the hot paths: a 1 MiB FileData message, a 500-entry
// small-file batch and raw CRC-32, each beside a peer measured in the same run. Prints GB/s
// and, at the end, each codec's speed as a ratio of its peer's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/crc32.h"
#include "protocol/file_stream.h"
#include "protocol/small_files.h"

#ifdef ZL_BENCH_ZLIB
#include <zlib.h>
#endif

namespace {

using namespace zl::protocol;

// Measures the throughput of the FileData and small-file-batch codecs and of CRC-32 as Google
// Benchmark cases, each beside a peer that moves the same bytes: a plain memcpy, or zlib's crc32
// when ZL_BENCH_ZLIB is defined. Every case counts only payload bytes, so framing overhead lowers
// a codec's rate rather than adding to it. RatioReporter prints runs as usual and keeps each one's
// bytes_per_second, and main then divides each codec's rate by its peer's.
constexpr std::size_t kChunk = 1 << 20;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Deterministic bytes: the low 8 bits of i*131 + i/512, e.g. i=1 gives 131 and i=512 gives 67073
  // mod 256 = 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

// Copies what is written into a fixed buffer, as a socket send buffer would.
class SinkWriter final : public zl::Writer {
 public:
  explicit SinkWriter(std::size_t cap) : buf_(cap) {}
  zl::Result<void> Write(std::span<const std::uint8_t> b) override {
    // Resets to the start instead of growing, so the buffer stays at its capacity; with 4 MiB and
    // 1 MiB messages it wraps about every fourth message.
    if (pos_ + b.size() > buf_.size()) pos_ = 0;
    std::memcpy(buf_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return {};
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

void memcpyPeer(benchmark::State& state, std::size_t n) {
  auto src = pattern(n);
  std::vector<std::uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Counted in payload bytes, the same unit as the codec cases, so the ratio table compares like
  // with like.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Memcpy1MiB(benchmark::State& state) { memcpyPeer(state, kChunk); }

void BM_FileDataEncode(benchmark::State& state) {
  auto payload = pattern(kChunk);
  SinkWriter out(4 * kChunk);
  for (auto _ : state) {
    if (!WriteFileData(out, payload)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_FileDataDecode(benchmark::State& state) {
  zl::VectorWriter w;
  (void)WriteFileData(w, pattern(kChunk));
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    zl::MemoryReader in(w.bytes);
    auto t = ReadFileDataInto(in, buf);
    if (!t) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// 500 files of 1 to 8 KiB, as the sender packs a run of small files.
std::vector<SmallFileBatchEntry> batchOf500() {
  std::vector<SmallFileBatchEntry> entries;
  for (int i = 0; i < 500; ++i) {
    // Sizes fall in 1024..8191; e.g. i=1 gives 1024 + 7919 % 7168 = 1775.
    auto size = static_cast<std::size_t>(1024 + (i * 7919) % 7168);
    entries.push_back(
        {"project/src/module_" + std::to_string(i / 50) + "/file_" + std::to_string(i) + ".txt",
         static_cast<std::int64_t>(size), 1700000000 + i, 0644, pattern(size)});
  }
  return entries;
}

std::size_t dataBytes(const std::vector<SmallFileBatchEntry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.Data.size();
  return n;
}

// One memcpy of the batch's total data bytes, the amount the batch cases count as processed.
void BM_BatchPeerMemcpy(benchmark::State& state) { memcpyPeer(state, dataBytes(batchOf500())); }

void BM_Batch500Encode(benchmark::State& state) {
  auto entries = batchOf500();
  SinkWriter out(8 * kChunk);
  for (auto _ : state) {
    if (!WriteSmallFileBatch(out, entries)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dataBytes(entries)));
}

void BM_Batch500Decode(benchmark::State& state) {
  auto entries = batchOf500();
  zl::VectorWriter w;
  (void)WriteSmallFileBatch(w, entries);
  // Drops the first written byte, which ReadSmallFileBatch is not given.
  std::span<const std::uint8_t> body = std::span(w.bytes).subspan(1);
  for (auto _ : state) {
    zl::MemoryReader in(body);
    auto got = ReadSmallFileBatch(in);
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dataBytes(entries)));
}

void BM_Crc32(benchmark::State& state) {
  auto data = pattern(kChunk);
  Crc32 crc;
  for (auto _ : state) {
    // Never reset: the CRC runs on across iterations, each adding 1 MiB.
    crc.update(data);
    benchmark::DoNotOptimize(crc.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

#ifdef ZL_BENCH_ZLIB
void BM_Crc32Zlib(benchmark::State& state) {
  auto data = pattern(kChunk);
  uLong crc = 0;
  for (auto _ : state) {
    // Chained from 0 across iterations the same way, so both CRC cases do the same work.
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Crc32Zlib);
#endif

BENCHMARK(BM_Memcpy1MiB);
BENCHMARK(BM_FileDataEncode);
BENCHMARK(BM_FileDataDecode);
BENCHMARK(BM_BatchPeerMemcpy);
BENCHMARK(BM_Batch500Encode);
BENCHMARK(BM_Batch500Decode);
BENCHMARK(BM_Crc32);

// Shows every run as usual and keeps its bytes per second for the ratio table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Keyed by benchmark name; a later run with the same name overwrites the earlier rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::pair<const char*, const char*> pairs[] = {
      {"BM_FileDataEncode", "BM_Memcpy1MiB"},
      {"BM_FileDataDecode", "BM_Memcpy1MiB"},
      {"BM_Batch500Encode", "BM_BatchPeerMemcpy"},
      {"BM_Batch500Decode", "BM_BatchPeerMemcpy"},
      {"BM_Crc32", "BM_Crc32Zlib"},
  };
  std::printf("\n%-20s %10s   %-20s %10s   %s\n", "codec", "GB/s", "peer", "GB/s", "ratio");
  for (auto [ours, peer] : pairs) {
    auto a = reporter.rates.find(ours);
    auto b = reporter.rates.find(peer);
    // Skips a pair that has no rate on either side, e.g. BM_Crc32Zlib when zlib is not built in,
    // or a case excluded by a filter.
    if (a == reporter.rates.end() || b == reporter.rates.end()) continue;
    // Rates are bytes per second, shown as GB/s; a ratio above 1 means the codec beat its peer.
    std::printf("%-20s %10.2f   %-20s %10.2f   %.2fx\n", ours, a->second / 1e9, peer,
                b->second / 1e9, a->second / b->second);
  }
  return 0;
}
