#include "app/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zl::app {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for stop signals on a thread of its own. The first cancels `ctx`; a second one ends
// the process at once, for a user who does not want to wait for the orderly end. The destructor
// wakes the thread with a signal aimed at it alone and joins it.
class SignalWatcher {
 public:
  explicit SignalWatcher(Ctx ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    stopping_.store(true, std::memory_order_release);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  int received() const { return received_.load(std::memory_order_acquire); }

 private:
  void run() {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load(std::memory_order_acquire)) return;
      int expected = 0;
      if (received_.compare_exchange_strong(expected, sig, std::memory_order_acq_rel)) {
        ctx_->cancel();
        continue;
      }
      static constexpr char kNewline[] = "\n";
      (void)!::write(STDOUT_FILENO, kNewline, 1);
      std::_Exit(128 + sig);
    }
  }

  Ctx ctx_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started after the members it uses
};

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int RunWithSignals(const Ctx& root, const std::function<int(const Ctx&)>& fn) {
  Ctx ctx = Context::WithCancel(root);
  SignalWatcher watcher(ctx);
  const int status = fn(ctx);
  const int sig = watcher.received();
  return sig != 0 && status != 0 ? 128 + sig : status;
}

}  // namespace zl::app
