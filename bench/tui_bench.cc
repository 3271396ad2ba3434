// Cost of drawing the sending screen: building a 30-line styled frame and turning it into
// terminal bytes, when one line changed (the usual tick during a transfer), when nothing
// changed, and as a full redraw (the peer: what a renderer without a diff would do each frame).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tui/progress.h"
#include "tui/renderer.h"
#include "tui/style.h"

namespace {

using zl::tui::ColorProfile;
using zl::tui::ProgressBar;
using zl::tui::Renderer;
using zl::tui::Style;

constexpr auto kProfile = ColorProfile::kAnsi256;

std::string sendingFrame(double fraction) {
  const Style title = Style(kProfile).Bold().Foreground("39");
  const Style code = Style(kProfile).Bold().Foreground("212").Background("236").Padding(0, 2, 0, 2);
  const Style selected = Style(kProfile).Bold().Foreground("212");
  const Style success = Style(kProfile).Foreground("42");
  const Style dim = Style(kProfile).Foreground("245");
  std::string f = "\n" + title.Render("  📁 ZephLark") + "\n\n";
  f += "  📤 Sending\n\n";
  f += selected.Render("  ▸ Code: ") + code.Render("483920") + "\n\n";
  f += success.Render("  📱 Peer: build-host-07") + dim.Render(" (LAN)") + "\n\n";
  f += "  " + dim.Render("Sending files...") + "\n\n";
  for (int i = 0; i < 20; ++i) {
    f += "  " +
         dim.Render(fmt::format("  [传输] 完成: photos/2026/album-{:02}/IMG_{:04}.jpg (3.42 MB)", i,
                                i * 7)) +
         "\n";
  }
  f += "\n  " + ProgressBar(kProfile).ViewAs(fraction) + "\n";
  f += dim.Render(fmt::format("  Total: {:.2f} GB / 2.00 GB", 2 * fraction)) + "\n";
  f += "\n  📄 " + selected.Render("photos/2026/album-19/IMG_0133.jpg") + "\n";
  f += dim.Render("    1.20 MB / 3.42 MB") + "\n";
  f += "\n" + dim.Render("  [Ctrl+C] Quit") + "\n";
  return f;
}

void BM_FrameOneLineChanged(benchmark::State& state) {
  // Only the percentage moves: the bar's cells stay, its text changes.
  const std::string a = sendingFrame(0.50001), b = sendingFrame(0.50002);
  Renderer r;
  r.Frame(a, 120, 40);
  bool flip = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    flip = !flip;
    auto out = r.Frame(flip ? b : a, 120, 40);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameOneLineChanged);

void BM_FrameNothingChanged(benchmark::State& state) {
  const std::string a = sendingFrame(0.5);
  Renderer r;
  r.Frame(a, 120, 40);
  for (auto _ : state) benchmark::DoNotOptimize(r.Frame(a, 120, 40));
}
BENCHMARK(BM_FrameNothingChanged);

void BM_FrameFullRedraw(benchmark::State& state) {
  const std::string a = sendingFrame(0.5);
  Renderer r;
  std::size_t bytes = 0;
  for (auto _ : state) {
    r.Invalidate();
    auto out = r.Frame(a, 120, 40);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameFullRedraw);

void BM_BuildAndDiffFrame(benchmark::State& state) {
  // The whole work of one tick: styles and bar rendered into text, then diffed.
  Renderer r;
  double f = 0.5;
  for (auto _ : state) {
    f += 1e-6;
    benchmark::DoNotOptimize(r.Frame(sendingFrame(f), 120, 40));
  }
}
BENCHMARK(BM_BuildAndDiffFrame);

}  // namespace

BENCHMARK_MAIN();
