// runTUI: the terminal, the model, the announcement and the program, tied together.
#include "ui/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"

namespace zl::ui {
namespace {

// Points standard output and error at /dev/null while alive and keeps the originals for the UI.
class QuietStdio {
 public:
  // The originals are duplicated before anything is redirected so the UI can still reach the
  // terminal, and both streams are flushed so text already buffered reaches the real terminal and
  // not /dev/null. If /dev/null or either duplicate cannot be opened, nothing is redirected and
  // active_ stays false.
  QuietStdio() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {
    std::fflush(stdout);
    std::fflush(stderr);
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() >= 0 && out_.get() >= 0 && err_.get() >= 0) {
      ::dup2(null.get(), STDOUT_FILENO);
      ::dup2(null.get(), STDERR_FILENO);
      active_ = true;
    }
  }
  // Flushing first sends what was buffered while quiet to /dev/null, so none of it appears on the
  // restored terminal.
  ~QuietStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (active_) {
      ::dup2(out_.get(), STDOUT_FILENO);
      ::dup2(err_.get(), STDERR_FILENO);
    }
  }
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;
  // When duplicating standard output failed, the UI draws on the current standard output instead.
  int terminal() const { return out_.get() >= 0 ? out_.get() : STDOUT_FILENO; }

 private:
  UniqueFd out_, err_;
  bool active_ = false;
};

}  // namespace

int runTUI(const TransferSettings& settings) {
  ModelOptions opts;
  opts.colors = tui::DetectColorProfile([](const char* name) { return std::getenv(name); });
  std::error_code ec;
  opts.workDir = std::filesystem::current_path(ec).string();

  Result<tui::RunEnd> ran = tui::RunEnd{};
  {
    QuietStdio quiet;
    RealBackend backend(settings);
    Model model(backend, opts);
    // The announcement starts before the first frame, so the receive screen can show from the
    // start whether this device is visible.
    model.receiverDiscovery = backend.StartReceiverBroadcast();
    {
      tui::ProgramOptions popts;
      popts.inFd = STDIN_FILENO;
      popts.outFd = quiet.terminal();
      tui::Program program(model, popts);
      // The program is unset before it is destroyed at the end of this block, so no invite is
      // posted to a program that no longer exists.
      backend.SetProgram(&program);
      ran = program.Run();
      backend.SetProgram(nullptr);
    }
    // A transfer still running after the user quit is cancelled before the announcement stops and
    // the backend is destroyed.
    if (model.ctx) model.ctx->cancel();
    backend.StopReceiverBroadcast();
  }
  // This check runs after the quiet scope ends, so the error reaches the restored terminal.
  if (!ran) {
    printOut(Sprintf("Error: %v\n", ran.error()));
    return 1;
  }
  // For example, SIGINT (2) gives 130.
  return ran->signal != 0 ? 128 + ran->signal : 0;
}

}  // namespace zl::ui
