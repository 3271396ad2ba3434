/*
 * Runs the model on one loop thread that polls three sources: terminal input, an eventfd written
 * by Send, Quit and failing commands, and a signal fd. Input becomes key events, each event goes
 * through Model::Update, and the view is redrawn at most maxFps times a second. Commands returned
 * by Update run on jthreads and post their messages back through Send, which blocks the posting
 * thread until the loop has taken the message. State shared across threads sits under `mu`. Run
 * may be called only once, and finish then refuses further messages and stops and joins the tasks.
 */
#include "tui/program.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "tui/keys.h"
#include "tui/renderer.h"
#include "tui/signals.h"
#include "tui/terminal.h"

namespace zl::tui {

namespace {

// `done` is shared with the thread, so spawn can spot a finished task without joining it.
// Destroying the jthread requests a stop and joins.
struct Task {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

// Must be called inside a catch handler: the bare throw rethrows the exception being handled so
// its message can be read.
Error modelError(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(ErrorKind::kOther, std::string(where) + ": " + e.what());
  } catch (...) {
    return Error(ErrorKind::kOther, std::string(where) + ": unknown exception");
  }
}

}  // namespace

struct Program::Impl {
  // A constructor cannot fail, so an eventfd error is kept in wakeErrno and reported later by run.
  Impl(Model& m, ProgramOptions o)
      : model(m),
        opts(o),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeErrno(wake ? 0 : errno) {}

  Result<RunEnd> run();
  Result<RunEnd> loop(TerminalSession& term, SignalWatch& signals);
  bool send(Msg msg);
  void wakeLoop() {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter so that poll sees it as readable. Several wakes before the
    // loop reads it collapse into a single wake-up.
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  void dispatch(Cmd cmd);
  void spawn(std::function<Msg(std::stop_token)> run);
  // Ends the program for good: pending and later messages are refused, commands are asked to
  // stop and joined. Safe to call twice.
  void finish();

  Model& model;
  ProgramOptions opts;
  UniqueFd wake;  // eventfd: a message was posted or Quit called
  int wakeErrno;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> inbox;
  // Tickets: send numbers each message it queues, and the loop raises `taken` as it dequeues in
  // FIFO order. So taken >= ticket means that sender's message has been taken.
  std::uint64_t pushed = 0, taken = 0;
  bool ended = false;
  bool quitRequested = false;
  std::optional<Error> taskError;

  // Loop thread only.
  bool started = false;
  bool quit = false;
  std::list<Task> tasks;
};

bool Program::Impl::send(Msg msg) {
  // An empty Msg counts as delivered and never reaches the inbox.
  if (!msg.has_value()) return true;
  std::unique_lock lock(mu);
  if (ended) return false;
  inbox.push_back(std::move(msg));
  const auto ticket = ++pushed;
  lock.unlock();
  wakeLoop();
  lock.lock();
  // Returns false if finish ran before the loop took this message.
  cv.wait(lock, [this, ticket] { return taken >= ticket || ended; });
  return taken >= ticket;
}

void Program::Impl::spawn(std::function<Msg(std::stop_token)> run) {
  // Erasing a Task destroys its jthread, which joins. Only threads already marked done are
  // removed, so this does not wait on running commands.
  tasks.remove_if([](const Task& t) { return t.done->load(); });  // joins finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task task{done, {}};
  task.thread = std::jthread([this, run = std::move(run), done](std::stop_token stop) {
    try {
      Msg msg = run(stop);
      // A message from a command that was asked to stop is dropped instead of posted.
      if (msg.has_value() && !stop.stop_requested()) send(std::move(msg));
    } catch (...) {
      auto err = modelError("command");
      {
        std::lock_guard lock(mu);
        // Only the first error is kept; the loop returns it on its next pass over the inbox.
        if (!taskError) taskError = std::move(err);
      }
      wakeLoop();
    }
    done->store(true);
  });
  tasks.push_back(std::move(task));
}

void Program::Impl::dispatch(Cmd cmd) {
  if (cmd.run) spawn(std::move(cmd.run));
  // Batches may nest, and their commands are dispatched in order by recursion.
  for (auto& c : cmd.batch) dispatch(std::move(c));
  if (cmd.quit) quit = true;
}

void Program::Impl::finish() {
  {
    std::lock_guard lock(mu);
    // Setting `ended` under the lock lets a sender waiting on cv return false, and it makes later
    // sends fail at once.
    ended = true;
    inbox.clear();
  }
  cv.notify_all();
  for (auto& t : tasks) t.thread.request_stop();
  // Clearing the list joins each thread. A task blocked in send has already been released by
  // `ended`, so the join does not wait on the loop.
  tasks.clear();
}

Result<RunEnd> Program::Impl::run() {
  if (started) return fail(ErrorKind::kOther, "program: already run");
  started = true;
  if (!wake) return fail(sysError("eventfd", "", wakeErrno));
  auto signals = SignalWatch::Start();
  if (!signals) return fail(signals.error());
  auto term = TerminalSession::Open(opts.inFd, opts.outFd, opts.altScreen);
  if (!term) return fail(term.error().wrap("terminal"));
  auto end = loop(**term, **signals);
  // Restore runs even when the loop failed. The loop's error takes precedence over a restore
  // error.
  auto restored = (*term)->Restore();
  if (!end) return end;
  if (!restored) return fail(restored.error().wrap("restore terminal"));
  return end;
}

Result<RunEnd> Program::Impl::loop(TerminalSession& term, SignalWatch& signals) {
  // maxFps 60 gives about 16.7 ms between frames; zero or a negative value is treated as 1.
  const auto frameInterval =
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / std::max(opts.maxFps, 1);
  Renderer renderer;
  InputDecoder keys;
  WindowSizeMsg size = term.Size();
  bool dirty = true;
  TimePoint lastFrame{};
  TimePoint lastInput{};

  auto update = [this, &dirty](const Msg& msg) -> Result<void> {
    try {
      dispatch(model.Update(msg));
    } catch (...) {
      return fail(modelError("update"));
    }
    dirty = true;
    return {};
  };
  auto updateAll = [&update, this](std::vector<Msg>& msgs) -> Result<void> {
    for (auto& m : msgs) {
      // Events after one that requested quit are not passed to Update; the clear discards them.
      if (quit) break;
      if (auto r = update(m); !r) return r;
    }
    msgs.clear();
    return {};
  };
  auto render = [&]() -> Result<void> {
    std::string view;
    try {
      view = model.View();
    } catch (...) {
      return fail(modelError("view"));
    }
    dirty = false;
    lastFrame = Clock::now();
    auto bytes = renderer.Frame(view, size.width, size.height);
    // An empty frame means nothing changed, so nothing is written.
    if (bytes.empty()) return {};
    return term.Write(bytes);
  };

  try {
    dispatch(model.Init());
  } catch (...) {
    return fail(modelError("init"));
  }
  // The window size is the first message the model gets after Init.
  if (auto r = update(size); !r) return fail(r.error());

  std::vector<Msg> events;
  char buf[4096];
  while (!quit) {
    if (dirty && Clock::now() >= lastFrame + frameInterval) {
      if (auto r = render(); !r) return fail(r.error());
    }
    // Sleep until input, a message or a signal, or until the next frame is due or a lone ESC
    // has waited long enough.
    std::optional<TimePoint> wakeAt;
    if (dirty) wakeAt = lastFrame + frameInterval;
    if (keys.Pending()) {
      auto at = lastInput + keys.WaitTime();
      wakeAt = wakeAt ? std::min(*wakeAt, at) : at;
    }
    int timeoutMs = -1;
    if (wakeAt) {
      // Rounded up so that poll does not wake a fraction of a millisecond early and spin. A time
      // already passed becomes 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd fds[3] = {{opts.inFd, POLLIN, 0}, {wake.get(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", "terminal", errno));
    }

    if (fds[2].revents & POLLIN) {
      for (int signo : signals.Take()) {
        // These signals end Run normally, reporting the signal number instead of an error.
        if (signo == SIGTERM || signo == SIGHUP || signo == SIGINT) return RunEnd{signo};
        if (signo == SIGWINCH) {
          size = term.Size();
          // Invalidate makes the renderer redraw fully at the new size.
          renderer.Invalidate();
          if (auto r = update(size); !r) return fail(r.error());
        }
      }
    }

    // POLLHUP and POLLERR also lead to a read, so a hang-up shows up as EOF or a read error.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = ::read(opts.inFd, buf, sizeof buf);
      if (n == 0) return fail(ErrorKind::kEof, "read terminal: EOF");
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return fail(sysError("read", "terminal", errno));
      }
      if (n > 0) {
        lastInput = Clock::now();
        keys.Feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
        if (auto r = updateAll(events); !r) return fail(r.error());
      }
    } else if (keys.Pending() && Clock::now() >= lastInput + keys.WaitTime()) {
      keys.Flush(events);
      if (auto r = updateAll(events); !r) return fail(r.error());
    }

    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      // Reading resets the counter so poll blocks again. The inbox is drained below whether or not
      // the wake fd fired.
      [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
    }
    // Posted messages, one at a time, each handed back to its sender before Update runs.
    while (!quit) {
      std::unique_lock lock(mu);
      if (taskError) return fail(*taskError);
      if (quitRequested) {
        quit = true;
        break;
      }
      if (inbox.empty()) break;
      Msg msg = std::move(inbox.front());
      inbox.pop_front();
      // `taken` is raised and waiters notified before Update runs, so the sender is released
      // first.
      ++taken;
      lock.unlock();
      cv.notify_all();
      if (auto r = update(msg); !r) return fail(r.error());
    }
  }
  // The last frame the model drew before it quit.
  if (dirty) {
    if (auto r = render(); !r) return fail(r.error());
  }
  return RunEnd{};
}

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_unique<Impl>(model, opts)) {}

// Run already called finish, but calling it twice is allowed; this also covers a Program that
// never ran.
Program::~Program() { impl_->finish(); }

Result<RunEnd> Program::Run() {
  auto end = impl_->run();
  impl_->finish();
  return end;
}

bool Program::Send(Msg msg) { return impl_->send(std::move(msg)); }

// Only sets a flag. The loop acts on it during its next pass over posted messages, after the wake.
void Program::Quit() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->quitRequested = true;
  }
  impl_->wakeLoop();
}

}  // namespace zl::tui
