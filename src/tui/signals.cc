#include "tui/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

namespace zl::tui {

namespace {

// SIGINT too: in raw mode Ctrl+C arrives as a key, so a SIGINT comes from `kill` and must
// end the program like SIGTERM, not leave the terminal raw.
constexpr std::array<int, 4> kSignals = {SIGWINCH, SIGTERM, SIGHUP, SIGINT};

// A signal handler can reach nothing but globals; this is the write end of the running
// watcher's pipe, -1 when none runs.
std::atomic<int> gSignalPipe{-1};
std::array<struct sigaction, kSignals.size()> gPrevious;

void onSignal(int signo) {
  const int saved = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("pipe", "", errno));
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  w->read_.reset(fds[0]);
  w->write_.reset(fds[1]);
  int expected = -1;
  if (!gSignalPipe.compare_exchange_strong(expected, fds[1])) {
    return fail(ErrorKind::kOther, "terminal: another program is running");
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &gPrevious[i]);
  sigset_t ours;
  sigemptyset(&ours);
  for (int s : kSignals) sigaddset(&ours, s);
  ::pthread_sigmask(SIG_UNBLOCK, &ours, &w->previousMask_);
  w->installed_ = true;
  return w;
}

SignalWatch::~SignalWatch() {
  if (!installed_) return;
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  gSignalPipe.store(-1);
}

std::vector<int> SignalWatch::Take() {
  std::vector<int> out;
  unsigned char buf[64];
  for (;;) {
    auto n = ::read(read_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
  }
  return out;
}

}  // namespace zl::tui
