// Cost of one frame of the sending screen during a transfer (code, two invite targets, 20 log
// lines, the bar and the current file): View alone, and View plus the renderer's diff against
// the previous frame, with the progress moving every frame as ticks move it. Budget: a tick
// every 100 ms, so anything near 0.1 ms per frame would be 0.1 % of one core.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "tui/renderer.h"
#include "ui/model.h"

namespace {

using namespace zl;

class IdleBackend : public ui::Backend {
 public:
  tui::Cmd StartSend(ui::SharedRef, std::string, Ctx) override { return {}; }
  tui::Cmd StartReceive(ui::SharedRef, std::string, Ctx) override { return {}; }
  tui::Cmd SendInviteToDevice(ui::SharedRef, int) override { return {}; }
  bool StartReceiverBroadcast() override { return false; }
  void StopReceiverBroadcast() override {}
  bool PathExists(const std::string&) override { return true; }
};

void fill(ui::Model& m) {
  m.screen = ui::screenSending;
  auto& s = *m.shared;
  s.code = "482913";
  s.status = "Transferring...";
  s.peerHost = "workstation-7";
  s.connMode = "LAN";
  s.discoveredDevices = {{"laptop", "AAAAAAAAAA"}, {"", "ABCDEFGHIJ"}};
  for (int i = 0; i < 20; ++i) {
    s.logs.push_back(
        Sprintf("  [v8] FileStart photos/2026/片段-%03d.jpg → Accept (size=%d)", i, 1000 + i));
  }
  s.totalSize = 2LL << 30;
  s.currentFile = "photos/2026/summer/very-long-directory-name/IMG_20260716_181512.jpg";
  s.fileSize = 4 << 20;
}

void advance(ui::Model& m, std::int64_t& done) {
  done += 3 << 20;
  auto& s = *m.shared;
  std::lock_guard lock(s.mu);
  s.totalSent = done % s.totalSize;
  s.progressPct = static_cast<double>(s.totalSent) / static_cast<double>(s.totalSize);
  s.fileProgress = done % s.fileSize;
}

void BM_SendingScreenView(benchmark::State& state) {
  IdleBackend backend;
  ui::Model m(backend, ui::ModelOptions{tui::ColorProfile::kTrueColor, "/home/user"});
  fill(m);
  std::int64_t done = 0;
  for (auto _ : state) {
    advance(m, done);
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_SendingScreenView);

void BM_SendingScreenViewAndDiff(benchmark::State& state) {
  IdleBackend backend;
  ui::Model m(backend, ui::ModelOptions{tui::ColorProfile::kTrueColor, "/home/user"});
  fill(m);
  tui::Renderer renderer;
  std::int64_t done = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    advance(m, done);
    bytes += renderer.Frame(m.View(), 120, 50).size();
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendingScreenViewAndDiff);

void BM_UnchangedFrame(benchmark::State& state) {
  IdleBackend backend;
  ui::Model m(backend, ui::ModelOptions{tui::ColorProfile::kTrueColor, "/home/user"});
  fill(m);
  tui::Renderer renderer;
  renderer.Frame(m.View(), 120, 50);
  for (auto _ : state) benchmark::DoNotOptimize(renderer.Frame(m.View(), 120, 50));
}
BENCHMARK(BM_UnchangedFrame);

}  // namespace

BENCHMARK_MAIN();
